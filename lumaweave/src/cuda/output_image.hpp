// The image an operation writes. Usually dst itself (allocated when its size or type differ);
// when dst shares memory with an input the operation cannot overwrite as it reads, a scratch
// image from a small per-thread cache instead, and commit() hands it to dst while dst's old
// memory goes back to the cache. So `remap(a, a, ...)` every frame allocates nothing once warm.
#pragma once

#include <initializer_list>

#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {
namespace detail {

bool sharesMemory(const GpuMat& a, const GpuMat& b);

class OutputImage {
 public:
  // inputs: the images read while dst is written; null entries are ignored.
  OutputImage(GpuMat& dst, cv::Size size, int type, std::initializer_list<const GpuMat*> inputs,
              Stream& stream = Stream::Null());
  GpuMat& get() { return _out; }
  void commit();  // dst becomes the written image

 private:
  GpuMat& _dst;
  GpuMat _out;
  bool _scratch = false;
  void* _stream;
};

}  // namespace detail
}  // namespace cuda
}  // namespace lumaweave
