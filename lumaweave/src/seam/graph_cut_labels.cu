// The labels after a solve: the search level of every node; the pixels the labelling search
// reached (non-zero) take the first image, the rest the second.
#include "lumaweave/cudaGraphCut.hpp"
#include "seam/graph_cut_solve.hpp"
#include "seam/seam_support.cuh"

namespace lumaweave {

namespace {

using seam::PtrStepSz;

// Leaves the labels alone when the search ran over its budget (the solve's own verdict, read on
// the device so that the host need not wait for it first).
struct KernelGetResults {
  const int* height;
  const int* stats;
  mutable PtrStepSz<int> labels;
  int width, height_, width1;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int i = t.global_x();
    if (i >= width * height_ || stats[kStatRestart] != 0) return;
    const int x = i % width, y = i / width;
    labels(y, x) = height[y * width1 + x];
  }
};

}  // namespace

int CudaGCGraph::cudaCutsGetResult(GpuMat& labels, cuda::Stream& stream) {
  cuda::launch(dim3(unsigned(num_of_blocks)), dim3(unsigned(num_of_threads_per_block)), stream,
               KernelGetResults{d_graph_heightr, d_stats_, seam::view<int>(labels), width, height, width1},
               "kernel_get_results");
  return 0;
}

}  // namespace lumaweave
