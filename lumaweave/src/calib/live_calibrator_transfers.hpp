// Internal: the calibrator's per-frame host buffers. Page-locked, allocated once and reused
// frame after frame, so uploads and downloads need no staging copy of the driver's; mapped
// where the device shares the host's RAM, so the device reads and writes them in place and
// nothing crosses at all.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/host_mem.hpp"
#include "lumaweave/live_calibrator.hpp"

namespace lumaweave {

class TransferBuffers {
 public:
  // Which input buffer: the grey images detection runs on, the frames the preview warps.
  enum Slot { GREY0 = 0, FRAME0 = 2, SLOTS = 4 };

  explicit TransferBuffers(bool mapped = cuda::HostMem::sharesMemoryWithDevice());

  // The slot's buffer as a host image of this size and type, for the caller to write
  // (reallocated only when the size or type changes).
  cv::Mat input(int slot, cv::Size size, int type);
  // The written input on the device: a view of the buffer when mapped, else uploaded into
  // `device`. An image the writer had to reallocate is copied into the buffer first.
  void toDevice(int slot, const cv::Mat& written, cuda::GpuMat& device);

  // Where the device should compose an output of this size and type: over the output buffer
  // when mapped, else a device image of its own.
  void output(cv::Size size, int type, cuda::GpuMat& device);
  // The device output copied into dst (its own memory) through the output buffer.
  void toHost(const cuda::GpuMat& src, cv::OutputArray dst);

  bool mapped() const { return _mapped; }

 private:
  // A mapped buffer's device view, made again only when the buffer was reallocated.
  struct Buffer {
    cuda::HostMem host;
    cuda::GpuMat view;
    const uchar* viewed = nullptr;  // the host memory `view` was made over
    const cuda::GpuMat& deviceView();
  };

  bool _mapped;
  std::vector<Buffer> _in;
  Buffer _out;
};

// What the calibrator holds of it (a private member type, so its header names nothing more).
class LiveCalibrator::Transfers : public TransferBuffers {};

}  // namespace lumaweave
