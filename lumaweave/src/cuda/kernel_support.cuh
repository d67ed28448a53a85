// What the device layer's kernel files share: the usual pixel block and its grid, typed views of
// device images, and float arithmetic that rounds on the GPU as it does on the CPU. C++14.
#pragma once

#include <opencv2/core/cuda_types.hpp>

#include "cuda/launch.cuh"
#include "lumaweave/cuda/gpumat.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

// One thread per pixel: 32 wide for coalesced rows, 8 high.
const dim3 kPixelBlock(32, 8);
inline dim3 pixelGrid(int cols, int rows) { return dim3(unsigned(divCeil(cols, 32)), unsigned(divCeil(rows, 8))); }

// The image as pixels of T.
template <typename T> cv::cuda::PtrStepSz<T> view(const GpuMat& m) {
  return cv::cuda::PtrStepSz<T>(m.rows, m.cols, reinterpret_cast<T*>(m.data), m.step);
}
// The image as rows of elements (pixels x channels).
template <typename T> cv::cuda::PtrStepSz<T> elements(const GpuMat& m) {
  return cv::cuda::PtrStepSz<T>(m.rows, m.cols * m.channels(), reinterpret_cast<T*>(m.data), m.step);
}

// Source index of p for BORDER_REPLICATE or BORDER_REFLECT_101, at any distance from the image.
LW_HOST_DEVICE inline int borderIndex(int p, int len, bool replicate) {
  if (unsigned(p) < unsigned(len)) return p;
  if (replicate) return p < 0 ? 0 : len - 1;
  if (len == 1) return 0;
  const int period = 2 * (len - 1);
  p %= period;
  if (p < 0) p += period;
  return p < len ? p : period - p;
}

// Rounded products and sums nvcc may not fuse into an FMA, so the GPU rounds as the CPU does.
LW_HOST_DEVICE inline float mulRn(float a, float b) {
#ifdef __CUDA_ARCH__
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}
LW_HOST_DEVICE inline float addRn(float a, float b) {
#ifdef __CUDA_ARCH__
  return __fadd_rn(a, b);
#else
  return a + b;
#endif
}
LW_HOST_DEVICE inline int mulRn(int a, int b) { return a * b; }
LW_HOST_DEVICE inline int addRn(int a, int b) { return a + b; }

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
