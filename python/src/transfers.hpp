// Frames between NumPy arrays and the device. On the host backend device images are host
// memory: an array is used in place and nothing is copied. Elsewhere (cuda, and the emulated
// backend that runs its code path) a frame goes through a page-locked buffer reused from call
// to call; where the device shares the host's RAM the buffer is mapped, so the device reads and
// writes it in place and only the copy between the array and the buffer remains.
#pragma once

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/host_mem.hpp"

namespace lwpy {

// A page-locked buffer and, when mapped, the device's view of it.
struct StagingBuffer {
  lumaweave::cuda::HostMem host;
  lumaweave::cuda::GpuMat view;
  const uchar* viewed = nullptr;  // the host memory `view` was made over

  // The buffer's device view, made again only when the buffer was reallocated.
  const lumaweave::cuda::GpuMat& deviceView();
};

// How frames reach the device.
enum class Staging { None, PageLocked, Mapped };
// The way for the backend in use.
Staging stagingForBackend();

// One image's way to the device. Not for concurrent use.
class Upload {
 public:
  explicit Upload(Staging staging = stagingForBackend());
  // The frame as the device sees it, valid until the next call (and, without staging, while
  // the frame's memory lives).
  lumaweave::cuda::GpuMat operator()(const cv::Mat& frame);

 private:
  Staging _staging;
  StagingBuffer _buffer;
  lumaweave::cuda::GpuMat _device;  // page-locked staging only
};

// One image's way back into host memory of the caller's. Not for concurrent use.
class Download {
 public:
  explicit Download(Staging staging = stagingForBackend());
  // The device image the library should write for `host` (allocated, of its final size and type).
  lumaweave::cuda::GpuMat& target(const cv::Mat& host);
  // Fills `host` from what the library wrote: target()'s image, or one of the library's own.
  void finish(const lumaweave::cuda::GpuMat& written, cv::Mat& host);

 private:
  Staging _staging;
  StagingBuffer _buffer;
  lumaweave::cuda::GpuMat _target;
};

}  // namespace lwpy
