// The frame path's remap with the exposure gains applied as it stores each pixel, the small gain
// map stretched inside the kernel: the same bytes as the remap followed by the gains of the
// stretched map (rounded to nearest, saturated, alpha untouched), on both kernel paths.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cuda/kernels.hpp"
#include "cuda/warping_kernels.hpp"
#include "lumaweave/cuda.hpp"
#include "stitch/gain_multiply.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;
using lwtest::download;
using lwtest::maxAbsDiff;

namespace {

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

TEST(RemapWithGains, SameBytesAsTheRemapFollowedByTheStretchedGains) {
  const cv::Size out_size(133, 91);     // not a multiple of the 32x8 block
  const cv::Size warped(150, 104);      // the output is a part of a warped image
  const cv::Point origin(3, 5);
  const cv::Rect part(origin, out_size);
  cv::Mat xmap, ymap;
  const cv::Mat scene = lwtest::sceneImage(cv::Size(160, 120));
  lwtest::testMaps(scene.size(), out_size, xmap, ymap);  // reaches past the frame: border pixels too
  lc::GpuMat m1, m2;
  lc::convertMaps(lc::GpuMat(xmap), lc::GpuMat(ymap), m1, m2);
  const cv::Scalar border(40, 80, 120, 200);
  for (const int type : {CV_8UC3, CV_8UC4}) {
    for (const int gains_type : {CV_32FC1, CV_32FC3}) {
      for (const cv::Size cells : {cv::Size(9, 7), cv::Size(1, 1)}) {
        SCOPED_TRACE(cv::typeToString(type) + " with " + cv::typeToString(gains_type) + " gains, " +
                     std::to_string(cells.width) + "x" + std::to_string(cells.height) + " cells");
        cv::Mat src = scene;
        if (type == CV_8UC4) cv::cvtColor(scene, src, cv::COLOR_BGR2BGRA);
        // Gains from dimming to saturating; a single cell is one gain over the whole image.
        cv::Mat small(cells, gains_type);
        cv::randu(small, 0.25, 3.0);
        lc::GpuMat gsmall(small), full(warped, gains_type);
        if (cells.area() > 1) {  // as the compensator's stage stretched them before
          lc::kernels::resize(gsmall, full, double(warped.width) / cells.width, double(warped.height) / cells.height,
                              cv::INTER_LINEAR, lc::Stream::Null());
        } else {
          full.setTo(cv::Scalar(small.at<float>(0), small.ptr<float>()[gains_type == CV_32FC3 ? 1 : 0],
                                small.ptr<float>()[gains_type == CV_32FC3 ? 2 : 0]));
        }
        const cv::Mat full_part = download(full)(part);
        lumaweave::GainView view;
        view.small = gsmall;
        view.xs = lc::GpuMat(lumaweave::gainTaps(cells.width, warped.width));
        view.ys = lc::GpuMat(lumaweave::gainTaps(cells.height, warped.height));
        view.origin = origin;

        // The kernel, whatever the backend; rows that start off a word take the general path.
        lc::GpuMat gsrc(src), kplain(out_size, type);
        lc::kernels::remapFixed(gsrc, kplain, m1, m2, cv::BORDER_CONSTANT, border, lc::Stream::Null());
        const cv::Mat expected = applied(download(kplain), full_part);
        lc::GpuMat fused;
        lumaweave::remapWithGains(gsrc, fused, m1, m2, view, border, lc::Stream::Null());
        EXPECT_EQ(maxAbsDiff(download(fused), expected), 0);
        lc::GpuMat bytes(src.rows, src.cols * src.channels() + 4, CV_8UC1);
        lc::GpuMat odd(src.rows, src.cols, type, bytes.data + 1, bytes.step);
        gsrc.copyTo(odd);
        lc::GpuMat kodd;
        lumaweave::remapWithGains(odd, kodd, m1, m2, view, border, lc::Stream::Null());
        EXPECT_EQ(maxAbsDiff(download(kodd), expected), 0);

        // The host backend's form: the backend's remap, then the full map's gains.
        lumaweave::GainView host_view;
        host_view.full = full(part);
        lc::GpuMat plain, two_pass;
        lc::remap(gsrc, plain, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
        lumaweave::remapWithGains(gsrc, two_pass, m1, m2, host_view, border, lc::Stream::Null());
        EXPECT_EQ(maxAbsDiff(download(two_pass), applied(download(plain), full_part)), 0);
      }
    }
  }
  // Block gains need the fixed-point tables that stretch them: float maps are refused, not
  // remapped without their gains.
  lumaweave::GainView cells;
  cells.small = lc::GpuMat(cv::Mat(2, 2, CV_32FC1, cv::Scalar(2)));
  cells.xs = lc::GpuMat(lumaweave::gainTaps(2, out_size.width));
  cells.ys = lc::GpuMat(lumaweave::gainTaps(2, out_size.height));
  lc::GpuMat refused;
  EXPECT_THROW(lumaweave::remapWithGains(lc::GpuMat(scene), refused, lc::GpuMat(xmap), lc::GpuMat(ymap), cells, border,
                                         lc::Stream::Null()),
               cv::Exception);
  // No gains: the plain remap.
  lc::GpuMat gsrc(scene), plain, none;
  lc::remap(gsrc, plain, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
  lumaweave::remapWithGains(gsrc, none, m1, m2, lumaweave::GainView(), border, lc::Stream::Null());
  EXPECT_EQ(maxAbsDiff(download(none), download(plain)), 0);
}
