// FastMultiBandBlender forms each frame in few fused launches. Here it must give the bytes of the
// classic step-by-step pipeline (bordered copy, 16-bit level 0, pyrDown / pyrUp /
// subtract per band, accumulation and normalisation kernels per level, pyrUp + add collapse,
// 8-bit conversion), built below from the device layer's own operations, and a frame must cost
// 3 x (bands + 1) launches and no host wait. The host backend runs that pipeline itself (OpenCV's
// functions are faster there than the fused kernels on the CPU launcher); the emulated backend
// runs the fused kernels, so that is where the comparison bites.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/util.hpp>

#include "blend/blend_scene.hpp"
#include "blend/blend_test_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_blenders.hpp"

namespace lc = lumaweave::cuda;
namespace bk = cv::cuda::device::blend;
using lumaweave::FastMultiBandBlender;

namespace {

// The blender's working rectangle of an image: the image plus a gap of 3 cells, on the pyramid
// grid of the padded area and inside it.
cv::Rect workingRect(cv::Rect image, cv::Rect padded, int bands) {
  const int cell = 1 << bands, gap = 3 * cell;
  cv::Point tl(std::max(padded.x, image.x - gap), std::max(padded.y, image.y - gap));
  const cv::Point br(std::min(padded.br().x, image.br().x + gap), std::min(padded.br().y, image.br().y + gap));
  tl = padded.tl() + cv::Point((tl.x - padded.x) / cell * cell, (tl.y - padded.y) / cell * cell);
  cv::Rect r(tl, cv::Size((br.x - tl.x + cell - 1) / cell * cell, (br.y - tl.y + cell - 1) / cell * cell));
  r -= cv::Point(std::max(r.br().x - padded.br().x, 0), std::max(r.br().y - padded.br().y, 0));
  return r;
}

// One frame, step by step; launches and waits are of no concern here.
cv::Mat stepByStep(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& masks,
                   const std::vector<cv::Point>& corners, int bands, int weight_type) {
  const std::vector<cv::Size> sizes = {images[0].size(), images[1].size()};
  const cv::Rect final_roi = cv::detail::resultRoi(corners, sizes);
  const int cell = 1 << bands;
  const cv::Rect padded(final_roi.tl(), cv::Size((final_roi.width + cell - 1) / cell * cell,
                                                 (final_roi.height + cell - 1) / cell * cell));
  std::vector<lc::GpuMat> out(bands + 1), out_w(bands + 1);
  cv::Size s = padded.size();
  for (int l = 0; l <= bands; ++l, s = cv::Size(s.width / 2, s.height / 2)) {
    out[l].create(s, CV_16SC3);
    out[l].setTo(cv::Scalar::all(0));
    out_w[l].create(s, weight_type);
    out_w[l].setTo(cv::Scalar::all(0));
  }
  for (int i = 0; i < 2; ++i) {
    const cv::Rect img(corners[i], sizes[i]), work = workingRect(img, padded, bands);
    const int top = img.y - work.y, left = img.x - work.x;
    const int bottom = work.br().y - img.br().y, right = work.br().x - img.br().x;
    std::vector<lc::GpuMat> lap(bands + 1), w(bands + 1);
    lc::GpuMat bordered, up, weight, marks;
    lc::copyMakeBorder(lc::GpuMat(images[i]), bordered, top, bottom, left, right, cv::BORDER_REPLICATE);
    bordered.convertTo(lap[0], CV_16S);
    for (int l = 0; l < bands; ++l) {
      lc::pyrDown(lap[l], lap[l + 1]);
      lc::pyrUp(lap[l + 1], up);
      lc::subtract(lap[l], up, lap[l]);
    }
    const lc::GpuMat mask(masks[i]);
    if (weight_type == CV_32F) {
      mask.convertTo(weight, CV_32F, 1.0 / 255.0);
    } else {
      mask.convertTo(weight, CV_16S);
      lc::compare(mask, cv::Scalar(0), marks, cv::CMP_NE);
      lc::add(weight, cv::Scalar(1), weight, marks);
    }
    lc::copyMakeBorder(weight, w[0], top, bottom, left, right, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    for (int l = 0; l < bands; ++l) lc::pyrDown(w[l], w[l + 1]);
    for (int l = 0; l <= bands; ++l) {
      cv::Rect rc((work.x - padded.x) >> l, (work.y - padded.y) >> l, work.width >> l, work.height >> l);
      lc::GpuMat d = out[l](rc), dw = out_w[l](rc);
      if (weight_type == CV_32F) bk::addSrcWeightGpu32F(lap[l], w[l], d, dw, rc);
      else bk::addSrcWeightGpu16S(lap[l], w[l], d, dw, rc);
    }
  }
  for (int l = 0; l <= bands; ++l) {
    if (weight_type == CV_32F) bk::normalizeUsingWeightMapGpu32F(out_w[l], out[l], out[l].cols, out[l].rows);
    else bk::normalizeUsingWeightMapGpu16S(out_w[l], out[l], out[l].cols, out[l].rows);
  }
  lc::GpuMat up, result;
  for (int l = bands; l > 0; --l) {
    lc::pyrUp(out[l], up);
    lc::add(out[l - 1], up, out[l - 1]);
  }
  out[0](cv::Rect(cv::Point(), final_roi.size())).convertTo(result, CV_8U);
  return lwtest::download(result);
}

cv::Mat fused(FastMultiBandBlender& blender, const std::vector<cv::Mat>& images, lc::Stream& stream) {
  lc::GpuMat dst;
  blender.feed(0, lc::GpuMat(images[0]), stream);
  blender.feed(1, lc::GpuMat(images[1]), stream);
  blender.blend(dst, stream);
  stream.waitForCompletion();
  return lwtest::download(dst);
}

}  // namespace

TEST(MultiBandBlender, EqualsTheStepByStepPipeline) {
  // Real photo pairs; soft masks give fractional weights and sums of two, 16-bit frames with
  // large values saturate the bands and the output.
  struct Case {
    const char* name;
    cv::Size scene;
    int bands, weight_type;
    bool soft, wide_values;
  };
  const Case cases[] = {
      {"32F, wavy seam, 5 bands", {400, 240}, 5, CV_32F, false, false},
      {"16S, wavy seam, 5 bands", {400, 240}, 5, CV_16S, false, false},
      {"32F, soft masks, 3 bands", {333, 201}, 3, CV_32F, true, false},
      {"16S, soft masks, 3 bands", {333, 201}, 3, CV_16S, true, false},
      {"32F, 16-bit frames at the limits", {250, 130}, 4, CV_32F, true, true},
      {"16S, 16-bit frames at the limits", {250, 130}, 4, CV_16S, true, true},
      {"32F, one band too many for the area", {48, 20}, 9, CV_32F, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lwtest::BlendPair p = lwtest::makeBlendPair(c.scene, true, 1.3);
    std::vector<cv::Mat> images = {p.images[0], p.images[1]}, masks = {p.masks[0], p.masks[1]};
    for (int i = 0; i < 2; ++i) {
      if (c.soft) {  // a ramp across the seam instead of a step; both masks keep their full area
        cv::GaussianBlur(masks[i], masks[i], cv::Size(15, 15), 0);
        masks[i].setTo(0, (p.masks[i] == 0) & (masks[i] < 40));
      }
      if (c.wide_values) {  // the photo thresholded to the limits of 16 bits: its bands leave them
        images[i].convertTo(images[i], CV_16SC3, 1000.0, -128000.0);
      }
    }
    FastMultiBandBlender blender(c.bands, c.weight_type);
    blender.prepare(p.corners, p.sizes, {lc::GpuMat(masks[0]), lc::GpuMat(masks[1])});
    lc::Stream stream;
    const cv::Mat got = fused(blender, images, stream);
    const cv::Mat want = stepByStep(images, masks, p.corners, blender.numBands(), c.weight_type);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.type(), want.type());
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
    if (c.wide_values) {  // the case reaches the saturation it is there for
      EXPECT_GT(cv::countNonZero(got.reshape(1) == 255), 0);
      EXPECT_GT(cv::countNonZero(got.reshape(1) == 0), 0);
    }
    // A second frame from the same buffers gives the same bytes.
    EXPECT_EQ(cv::norm(fused(blender, images, stream), want, cv::NORM_INF), 0.0);
  }
}

// Counted by the emulated backend, where the standard operations are the library's own kernels
// (on the host backend OpenCV's functions run and are not launches).
TEST(MultiBandBlender, AFrameIsThreeLaunchesPerLevelAndNoWait) {
  if (lc::activeBackend() != lc::Backend::Emulated) GTEST_SKIP() << "counts are those of the emulated backend";
  const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(400, 240), true);
  for (int bands : {0, 1, 5}) {
    SCOPED_TRACE(bands);
    FastMultiBandBlender blender(bands == 0 ? 1 : bands, CV_32F);
    // A 1x1 area has no band to split off.
    const std::vector<cv::Point> corners = bands == 0 ? std::vector<cv::Point>{{0, 0}, {0, 0}} : p.corners;
    const std::vector<cv::Size> sizes = bands == 0 ? std::vector<cv::Size>{{1, 1}, {1, 1}} : p.sizes;
    std::vector<lc::GpuMat> masks = p.gpuMasks(), images = {lc::GpuMat(p.images[0]), lc::GpuMat(p.images[1])};
    for (int i = 0; i < 2 && bands == 0; ++i) {
      masks[i] = masks[i](cv::Rect(0, 0, 1, 1));
      images[i] = images[i](cv::Rect(0, 0, 1, 1));
    }
    blender.prepare(corners, sizes, masks);
    ASSERT_EQ(blender.numBands(), bands);
    lc::Stream stream;
    lc::GpuMat dst;
    for (int frame = 0; frame < 2; ++frame) {  // the second one warm
      const lc::Counters before = lc::counters();
      blender.feed(0, images[0], stream);
      blender.feed(1, images[1], stream);
      blender.blend(dst, stream);
      const lc::Counters c = lc::counters() - before;
      EXPECT_EQ(c.kernel_launches, std::uint64_t(3 * (bands + 1)));
      EXPECT_EQ(c.host_waits(), 0u);
      if (frame == 1) {
        EXPECT_EQ(c.allocations, 0u);
      }
    }
    stream.waitForCompletion();
  }
}
