// The stitch program's staging of its transfers, mapped and page-locked: what goes in comes out
// on the device, what the library writes comes back, and the buffers are the same from frame
// to frame (no allocation per frame) until the size changes.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "frame_staging.hpp"
#include "support/scene.hpp"

namespace {

namespace cuda = lumaweave::cuda;

double maxDiff(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() ? cv::norm(a, b, cv::NORM_INF) : -1;
}

cv::Mat hostOf(const cuda::GpuMat& g) {
  cv::Mat m;
  g.download(m);
  return m;
}

TEST(FrameStaging, MovesFramesBothWaysAndKeepsItsBuffers) {
  for (bool mapped : {false, true}) {
    if (mapped && !cuda::HostMem::canMapHostMemory()) continue;
    SCOPED_TRACE(mapped ? "mapped" : "page-locked");
    lwapps::FrameStaging staging(2, mapped);
    EXPECT_EQ(staging.mapped(), mapped);
    const cv::Size size(64, 48), out_size(100, 40);
    const uchar* in_data[2] = {nullptr, nullptr};
    const uchar* out_data = nullptr;
    const cv::Mat photo = lwtest::sceneImage(cv::Size(160, 60));
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      // Each frame and camera a different part of the photo.
      std::vector<cv::Mat> src(2);
      for (int i = 0; i < 2; ++i) {
        src[i] = photo(cv::Rect(40 * i + 10 * frame, 5, size.width, size.height)).clone();
        src[i].copyTo(staging.input(i, size, CV_8UC3));
      }
      std::vector<cuda::GpuMat>& device = staging.toDevice();
      ASSERT_EQ(device.size(), 2u);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(maxDiff(hostOf(device[i]), src[i]), 0.0);
        if (frame == 0) in_data[i] = device[i].data;
        EXPECT_EQ(device[i].data, in_data[i]) << "input " << i << " reallocated";
      }
      // What the library does with its output: writes into the image it is given.
      cv::Mat result;
      cv::flip(photo(cv::Rect(10 * frame, 10, out_size.width, out_size.height)), result, frame % 2);
      cuda::GpuMat& out = staging.output(out_size, CV_8UC3);
      out.upload(result);
      const cv::Mat host = staging.fromDevice(out);
      EXPECT_EQ(maxDiff(host, result), 0.0);
      if (frame == 0) out_data = host.data;
      EXPECT_EQ(host.data, out_data) << "output buffer reallocated";
    }
    // A new frame size is served too.
    const cv::Mat other = lwtest::sceneImage(cv::Size(32, 20));
    other.copyTo(staging.input(0, other.size(), CV_8UC3));
    other.copyTo(staging.input(1, other.size(), CV_8UC3));
    EXPECT_EQ(maxDiff(hostOf(staging.toDevice()[1]), other), 0.0);
  }
}

}  // namespace
