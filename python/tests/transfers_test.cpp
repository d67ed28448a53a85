// The module's ways between arrays and the device, each staging in turn (the pytest suites run
// only the one their backend picks): frames arrive unchanged, the output lands in the caller's
// own memory, and the buffers are reused from call to call.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "lumaweave/cuda/host_mem.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"
#include "transfers.hpp"

namespace {

namespace cuda = lumaweave::cuda;
using lwpy::Staging;
using lwtest::maxAbsDiff;

TEST(PyTransfers, EveryStagingMovesFramesBothWays) {
  const cv::Mat photo = lwtest::sceneImage();
  for (Staging staging : {Staging::None, Staging::PageLocked, Staging::Mapped}) {
    if (staging == Staging::Mapped && !cuda::HostMem::canMapHostMemory()) continue;
    SCOPED_TRACE("staging " + std::to_string(int(staging)));
    lwpy::Upload up(staging);
    lwpy::Download down(staging);
    const uchar* device_data = nullptr;
    cv::Mat previous;
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE("call " + std::to_string(call));
      // A crop, as an array view with a row step of its parent's.
      const cv::Mat frame = photo(cv::Rect(20 * call, 10, 120, 80));
      const cuda::GpuMat device = up(frame);
      EXPECT_EQ(maxAbsDiff(lwtest::download(device), frame), 0.0);
      if (staging == Staging::None) {
        EXPECT_EQ(device.data, frame.data) << "copied without need";
      } else {
        if (call == 0) device_data = device.data;
        EXPECT_EQ(device.data, device_data) << "staging reallocated";
      }

      cv::Mat out(90, 150, CV_8UC3);  // the caller's array
      const uchar* out_data = out.data;
      const cv::Mat expected = photo(cv::Rect(10 * call, 30, 150, 90)).clone();
      cuda::GpuMat& target = down.target(out);
      target.upload(expected);  // what the library writes
      down.finish(target, out);
      EXPECT_EQ(out.data, out_data) << "the caller's array replaced";
      EXPECT_EQ(maxAbsDiff(out, expected), 0.0);
      // An output the library put in an image of its own comes back too.
      cuda::GpuMat own(photo(cv::Rect(0, 0, 150, 90)));
      cv::Mat out2(90, 150, CV_8UC3);
      down.target(out2);
      down.finish(own, out2);
      EXPECT_EQ(maxAbsDiff(out2, photo(cv::Rect(0, 0, 150, 90))), 0.0);
      // Earlier results are the caller's: later calls leave them alone.
      if (!previous.empty()) {
        EXPECT_EQ(maxAbsDiff(previous, photo(cv::Rect(10 * (call - 1), 30, 150, 90))), 0.0);
      }
      previous = out;
    }
    // A wrong-sized output is refused, not written into a fresh Mat the caller never sees.
    cv::Mat small(10, 10, CV_8UC3);
    cuda::GpuMat big(cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(1)));
    EXPECT_THROW(down.finish(big, small), cv::Exception);
  }
}

}  // namespace
