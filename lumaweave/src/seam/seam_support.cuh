// What the seam kernels share: typed views of window images, the 32x32 image block and the
// relaxed loads that pair with the launcher's atomics. C++14.
#pragma once

#include <opencv2/core/cuda_types.hpp>

#include "cuda/atomics.cuh"
#include "cuda/launch.cuh"
#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/runtime.hpp"
#include "lumaweave/cudaGraphCut.hpp"

namespace lumaweave {
namespace seam {

using cv::cuda::PtrStepSz;

template <typename T> PtrStepSz<T> view(const cuda::GpuMat& m) {
  return PtrStepSz<T>(m.rows, m.cols, reinterpret_cast<T*>(m.data), m.step);
}

const dim3 kImageBlock(32, 32);
inline dim3 imageGrid(int cols, int rows) {
  return dim3(unsigned(cuda::divCeil(cols, 32)), unsigned(cuda::divCeil(rows, 32)));
}

// A value other blocks may be updating atomically at the same time.
LW_HOST_DEVICE inline int loadShared(const int* p) {
#ifdef __CUDA_ARCH__
  return *reinterpret_cast<const volatile int*>(p);
#else
  return __atomic_load_n(p, __ATOMIC_RELAXED);
#endif
}
LW_HOST_DEVICE inline void storeShared(int* p, int v) {
#ifdef __CUDA_ARCH__
  *reinterpret_cast<volatile int*>(p) = v;
#else
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
#endif
}
LW_HOST_DEVICE inline void storeFlag(bool* p) {
#ifdef __CUDA_ARCH__
  *reinterpret_cast<volatile bool*>(p) = true;
#else
  __atomic_store_n(p, true, __ATOMIC_RELAXED);
#endif
}

// The residual graph of the graph cut, and its sizes in the order the kernels take them.
struct Residuals {
  int* left;
  int* right;
  int* down;
  int* up;
  int* excess;
};

struct Sizes {
  int graph_size, width, height, graph_size1, width1, height1;
};

// A node no residual path joins to the sink any more; it never takes part in a push again.
const int kDeadHeight = 0x3fffffff;

// The graph's kernels go on the calling thread's null stream: wait for that stream only (a
// device-wide wait would stall the live pipeline's other stages), then check for errors.
inline void waitForWork() {
  cuda::Stream::Null().waitForCompletion();
  LW_GPU_ASSERT(cuda::getLastError());
}

}  // namespace seam
}  // namespace lumaweave
