// Page-locked host memory, as cv::cuda::HostMem: the host side of asynchronous uploads and
// downloads. SHARED memory is also addressable from the device where the board maps host
// memory (the integrated GPUs of the Jetson boards), so a frame needs no copy at all there.
// On the host and emulated backends it is ordinary aligned host memory.
#pragma once

#include <memory>

#include <opencv2/core.hpp>

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {

class HostMem {
 public:
  enum AllocType { PAGE_LOCKED = 1, SHARED = 2, WRITE_COMBINED = 4 };

  explicit HostMem(AllocType alloc_type = PAGE_LOCKED) : _alloc_type(alloc_type) {}
  HostMem(int rows, int cols, int type, AllocType alloc_type = PAGE_LOCKED);
  HostMem(cv::Size size, int type, AllocType alloc_type = PAGE_LOCKED);
  explicit HostMem(cv::InputArray arr, AllocType alloc_type = PAGE_LOCKED);  // copies

  // Allocates unless it already has exactly this size and type.
  void create(int rows, int cols, int type);
  void create(cv::Size size, int type) { create(size.height, size.width, type); }
  void release();
  HostMem clone() const;

  cv::Mat createMatHeader() const;  // no copy; valid while this memory lives
  // A device image over the same memory (SHARED only, and only where the device maps host
  // memory; cv::Exception otherwise).
  GpuMat createGpuMatHeader() const;
  static bool canMapHostMemory();
  // Whether SHARED memory is the fast choice for per-frame buffers: the device maps host memory
  // and shares the host's RAM (an integrated GPU, or the host and emulated backends). A discrete
  // GPU can map host memory too, but then every kernel read crosses the bus.
  static bool sharesMemoryWithDevice();

  cv::Size size() const { return cv::Size(cols, rows); }
  int type() const { return CV_MAT_TYPE(flags); }
  int channels() const { return CV_MAT_CN(flags); }
  std::size_t elemSize() const { return CV_ELEM_SIZE(flags); }
  bool empty() const { return data == nullptr; }
  AllocType allocType() const { return _alloc_type; }

  int flags = 0;
  int rows = 0;
  int cols = 0;
  std::size_t step = 0;
  uchar* data = nullptr;

 private:
  AllocType _alloc_type;
  std::shared_ptr<void> _holder;
};

// Asynchronous transfers between page-locked memory and a device image, on the stream.
void upload(const HostMem& src, GpuMat& dst, Stream& stream = Stream::Null());
void download(const GpuMat& src, HostMem& dst, Stream& stream = Stream::Null());

}  // namespace cuda
}  // namespace lumaweave
