// FastMultiBandBlender against OpenCV's CPU cv::detail::MultiBandBlender on a real pair, same
// band count, masks and corners. Known differences, excluded or bounded below:
//  - image borders: OpenCV pads the images by reflection, this blender by replication; the
//    outer frame of the blend area (where a padded image still has weight) is left out;
//  - 32F: OpenCV truncates each weighted contribution and each normalised value towards zero
//    (up to one level per band off, towards zero); this blender rounds to nearest;
//  - 16S: OpenCV divides by the accumulated weight + 1 (1/257 darker at full weight); this
//    blender by the weight itself, and writes 0 where the weight is 0.
#include <cstdio>

#include <gtest/gtest.h>
#include <opencv2/core/ocl.hpp>
#include <opencv2/stitching/detail/blenders.hpp>

#include "blend/blend_scene.hpp"
#include "blend/blend_test_support.hpp"
#include "lumaweave/cuda.hpp"
#include "lumaweave/fast_blenders.hpp"

namespace lc = lumaweave::cuda;

namespace {

cv::Mat ours(const lwtest::BlendPair& p, int bands, int type) {
  lumaweave::FastMultiBandBlender b(bands, type);
  b.prepare(p.corners, p.sizes, p.gpuMasks());
  for (int i = 0; i < 2; ++i) b.feed(i, lc::GpuMat(p.images[i]), lc::Stream::Null());
  lc::GpuMat dst;
  b.blend(dst, lc::Stream::Null());
  return lwtest::download(dst);
}

cv::Mat openCV(const lwtest::BlendPair& p, int bands, int type) {
  cv::ocl::setUseOpenCL(false);
  cv::detail::MultiBandBlender b(false, bands, type);
  b.Blender::prepare(p.corners, p.sizes);  // hidden by the Rect overload
  for (int i = 0; i < 2; ++i) b.feed(p.images[i], p.masks[i], p.corners[i]);
  cv::Mat dst, dst_mask, out;
  b.blend(dst, dst_mask);
  dst.convertTo(out, CV_8U);
  return out;
}

struct Figures {
  double psnr, max_diff;
};

Figures compare(const cv::Mat& a, const cv::Mat& b, int margin) {
  const cv::Rect inner(margin, margin, a.cols - 2 * margin, a.rows - 2 * margin);
  return {cv::PSNR(a(inner), b(inner)), lwtest::maxAbsDiff(a(inner), b(inner))};
}

}  // namespace

TEST(MultiBandBlenderVsOpenCV, RealPairAllBandCounts) {
  // Both views come from one photograph with one exposure, so the ideal blend is that photo:
  // besides the distance to OpenCV, each result's distance to the truth. The inner area keeps
  // 24 pixels off every outer edge of the 640 x 400 blend area.
  const int margin = 24;
  const cv::Mat truth = lwtest::sceneImage(cv::Size(640, 400));
  for (bool wavy : {false, true}) {
    const lwtest::BlendPair p = lwtest::makeBlendPair(cv::Size(640, 400), wavy);
    for (int type : {CV_32F, CV_16S}) {
      for (int bands : {1, 3, 5, 7}) {
        SCOPED_TRACE(testing::Message() << (wavy ? "wavy" : "straight") << " seam, "
                                        << (type == CV_32F ? "32F" : "16S") << ", bands " << bands);
        const cv::Mat a = ours(p, bands, type), b = openCV(p, bands, type);
        ASSERT_EQ(a.size(), b.size());
        const Figures inner = compare(a, b, margin), whole = compare(a, b, 0);
        const Figures a_truth = compare(a, truth, margin), b_truth = compare(b, truth, margin);
        std::printf("parity %-8s %s bands %d: vs OpenCV inner PSNR %.1f dB max %.0f, whole PSNR %.1f dB max %.0f | "
                    "vs truth (inner) ours %.1f dB max %.0f, OpenCV %.1f dB max %.0f\n",
                    wavy ? "wavy" : "straight", type == CV_32F ? "32F" : "16S", bands, inner.psnr, inner.max_diff,
                    whole.psnr, whole.max_diff, a_truth.psnr, a_truth.max_diff, b_truth.psnr, b_truth.max_diff);
        RecordProperty(std::string("psnr_") + (wavy ? "wavy_" : "straight_") + (type == CV_32F ? "32F_" : "16S_") +
                           std::to_string(bands),
                       std::to_string(inner.psnr));
        // OpenCV's rounding towards zero (and its weight + 1 in 16 bits) costs about one level
        // per band; the replicated border adds a little from 5 bands on.
        EXPECT_GT(inner.psnr, 34.0);
        EXPECT_LE(inner.max_diff, 2.0 * bands + 2.0);
        // Closer to the truth than OpenCV, and near it (16-bit weights floor every product).
        EXPECT_GE(a_truth.psnr, b_truth.psnr);
        EXPECT_GT(a_truth.psnr, type == CV_32F ? 45.0 : 38.0);
      }
    }
  }
}
