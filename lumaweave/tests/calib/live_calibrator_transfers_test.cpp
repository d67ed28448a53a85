// The calibrator's transfer buffers, mapped and page-locked: frames reach the device unchanged,
// the composed output comes back into the caller's own memory, and the buffers stay the same
// from frame to frame until the size changes.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "calib/live_calibrator_transfers.hpp"
#include "support/rig_fixture.hpp"
#include "support/scene.hpp"

namespace {

namespace cuda = lumaweave::cuda;
using lumaweave::TransferBuffers;
using lwtest::maxAbsDiff;

TEST(CalibTransfers, MoveFramesBothWaysAndKeepTheirBuffers) {
  const cv::Mat photo = lwtest::sceneImage(cv::Size(160, 80));
  for (bool mapped : {false, true}) {
    if (mapped && !cuda::HostMem::canMapHostMemory()) continue;
    SCOPED_TRACE(mapped ? "mapped" : "page-locked");
    TransferBuffers transfers(mapped);
    const cv::Size size(64, 48), out_size(100, 40);
    cuda::GpuMat device[2], out;
    const uchar* device_data[2] = {nullptr, nullptr};
    const uchar* out_data = nullptr;
    cv::Mat previous;
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      for (int i = 0; i < 2; ++i) {
        const int slot = TransferBuffers::GREY0 + i;
        cv::Mat grey = transfers.input(slot, size, CV_8UC1);
        cv::cvtColor(photo(cv::Rect(40 * i + 10 * frame, 5, size.width, size.height)), grey, cv::COLOR_BGR2GRAY);
        transfers.toDevice(slot, grey, device[i]);
        EXPECT_EQ(maxAbsDiff(lwtest::download(device[i]), grey), 0.0);
        if (frame == 0) device_data[i] = device[i].data;
        EXPECT_EQ(device[i].data, device_data[i]) << "input " << i << " reallocated";
        if (mapped) {
          EXPECT_EQ(device[i].data, grey.data) << "mapped input copied";
        }
      }
      // Composed on the device, as the preview is.
      transfers.output(out_size, CV_8UC3, out);
      if (frame == 0) out_data = out.data;
      EXPECT_EQ(out.data, out_data) << "output reallocated";
      cv::Mat expected = photo(cv::Rect(10 * frame, 20, out_size.width, out_size.height)).clone();
      out.upload(expected);
      cv::Mat result;
      transfers.toHost(out, result);
      EXPECT_EQ(maxAbsDiff(result, expected), 0.0);
      // The caller's image is its own: the next frame leaves the previous result alone.
      if (!previous.empty()) {
        EXPECT_NE(result.data, previous.data);
        EXPECT_EQ(maxAbsDiff(previous, photo(cv::Rect(10 * (frame - 1), 20, out_size.width, out_size.height))), 0.0);
      }
      previous = result;
    }
  }
}

TEST(CalibTransfers, TakeAnImageTheWriterReallocated) {
  // A writer that produced another size than the buffer's (as an undistortion might) is copied
  // in, and an output the device holds elsewhere still comes down.
  for (bool mapped : {false, true}) {
    if (mapped && !cuda::HostMem::canMapHostMemory()) continue;
    SCOPED_TRACE(mapped ? "mapped" : "page-locked");
    TransferBuffers transfers(mapped);
    cv::Mat frame = transfers.input(TransferBuffers::FRAME0, cv::Size(30, 20), CV_8UC3);
    cv::resize(lwtest::sceneImage(cv::Size(90, 60)), frame, cv::Size(45, 30));
    cuda::GpuMat device;
    transfers.toDevice(TransferBuffers::FRAME0, frame, device);
    EXPECT_EQ(maxAbsDiff(lwtest::download(device), frame), 0.0);

    const cv::Mat elsewhere_host = lwtest::sceneImage(cv::Size(50, 25));
    cuda::GpuMat elsewhere(elsewhere_host);
    cuda::GpuMat out;
    transfers.output(elsewhere_host.size(), CV_8UC3, out);
    cv::Mat result;
    transfers.toHost(elsewhere, result);
    EXPECT_EQ(maxAbsDiff(result, elsewhere_host), 0.0);
  }
}

}  // namespace
