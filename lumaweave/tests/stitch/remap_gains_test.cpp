// The frame path's remap with the exposure gains applied as it stores each pixel: the same bytes
// as the remap followed by the gains (rounded to nearest, saturated, alpha untouched), on both
// kernel paths and through the stitcher's entry point on every backend.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cuda/kernels.hpp"
#include "lumaweave/cuda.hpp"
#include "stitch/gain_multiply.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;
using lwtest::maxAbsDiff;

namespace {

cv::Mat download(const lc::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

// What the fused store must give: image's colour channels times their gain, on the host.
cv::Mat applied(const cv::Mat& image, const cv::Mat& gains) {
  cv::Mat out = image.clone();
  for (int y = 0; y < out.rows; ++y) {
    uchar* p = out.ptr<uchar>(y);
    const float* g = gains.ptr<float>(y);
    for (int x = 0; x < out.cols; ++x)
      for (int c = 0; c < 3; ++c) {
        const float gain = g[x * gains.channels() + (gains.channels() == 1 ? 0 : c)];
        p[x * out.channels() + c] = cv::saturate_cast<uchar>(float(p[x * out.channels() + c]) * gain);
      }
  }
  return out;
}

}  // namespace

TEST(RemapWithGains, SameBytesAsTheRemapFollowedByTheGains) {
  const cv::Size out_size(133, 91);  // not a multiple of the 32x8 block
  cv::Mat xmap, ymap;
  const cv::Mat scene = lwtest::sceneImage(cv::Size(160, 120));
  lwtest::testMaps(scene.size(), out_size, xmap, ymap);  // reaches past the frame: border pixels too
  lc::GpuMat m1, m2;
  lc::convertMaps(lc::GpuMat(xmap), lc::GpuMat(ymap), m1, m2);
  const cv::Scalar border(40, 80, 120, 200);
  for (const int type : {CV_8UC3, CV_8UC4}) {
    for (const int gains_type : {CV_32FC1, CV_32FC3}) {
      SCOPED_TRACE(cv::typeToString(type) + " with " + cv::typeToString(gains_type) + " gains");
      cv::Mat src = scene;
      if (type == CV_8UC4) cv::cvtColor(scene, src, cv::COLOR_BGR2BGRA);
      // Gains from dimming to saturating, a view into a larger map as the stitcher passes them.
      cv::Mat gain_map(out_size.height + 7, out_size.width + 5, gains_type);
      cv::randu(gain_map, 0.25, 3.0);
      const cv::Rect part(3, 5, out_size.width, out_size.height);
      lc::GpuMat gsrc(src), ggains_all(gain_map);
      const lc::GpuMat ggains = ggains_all(part);

      lc::GpuMat plain;
      lc::remap(gsrc, plain, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
      const cv::Mat expected = applied(download(plain), gain_map(part));

      lc::GpuMat fused;
      lumaweave::remapWithGains(gsrc, fused, m1, m2, ggains, border, lc::Stream::Null());
      EXPECT_EQ(maxAbsDiff(download(fused), expected), 0);
      // The kernel itself, whatever the backend (the host backend's remap is OpenCV's, within a
      // level of the kernel's); rows that start off a word take the general path.
      lc::GpuMat kplain(out_size, type), kfused(out_size, type);
      lc::kernels::remapFixed(gsrc, kplain, m1, m2, cv::BORDER_CONSTANT, border, lc::Stream::Null());
      const cv::Mat kexpected = applied(download(kplain), gain_map(part));
      lc::kernels::remapFixedScaled(gsrc, kfused, m1, m2, ggains, cv::BORDER_CONSTANT, border, lc::Stream::Null());
      EXPECT_EQ(maxAbsDiff(download(kfused), kexpected), 0);
      lc::GpuMat bytes(src.rows, src.cols * src.channels() + 4, CV_8UC1);
      lc::GpuMat odd(src.rows, src.cols, type, bytes.data + 1, bytes.step);
      gsrc.copyTo(odd);
      lc::GpuMat kodd(out_size, type);
      lc::kernels::remapFixedScaled(odd, kodd, m1, m2, ggains, cv::BORDER_CONSTANT, border, lc::Stream::Null());
      EXPECT_EQ(maxAbsDiff(download(kodd), kexpected), 0);
    }
  }
  // No gains: the plain remap.
  lc::GpuMat gsrc(scene), plain, none;
  lc::remap(gsrc, plain, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
  lumaweave::remapWithGains(gsrc, none, m1, m2, lc::GpuMat(), border, lc::Stream::Null());
  EXPECT_EQ(maxAbsDiff(download(none), download(plain)), 0);
}
