// The labelling after a solve: a level-by-level search from the sink links over reverse residual
// edges; the pixels it reaches take the first image, the rest the second.
#include "lumaweave/cudaGraphCut.hpp"
#include "seam/seam_support.cuh"

namespace lumaweave {

namespace {

using seam::loadShared;
using seam::PtrStepSz;
using seam::Residuals;
using seam::Sizes;

// Level 1 of the labelling search: the nodes that still link to the sink.
struct KernelBfsT {
  PtrStepSz<int> mask1, mask2;
  int* excess;
  int* height;
  bool* visited;  // true = not reached yet
  Sizes s;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int i = t.global_x();
    if (i >= s.graph_size1) return;
    const int x = i % s.width1, y = i / s.width1;
    if (x < s.width && y < s.height && excess[i] < 0) {
      height[i] = 1;
      visited[i] = false;
    }
  }
};

// One level: unreached nodes with a residual edge into a node of this level join the next one.
struct KernelBfs {
  Residuals r;
  int* height;
  bool* visited;
  Sizes s;
  bool* over;
  int level;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int i = t.global_x();
    if (i >= s.graph_size1 || !visited[i]) return;
    const int x = i % s.width1, y = i / s.width1;
    if (x >= s.width || y >= s.height) return;
    const bool hit = (x > 0 && r.left[i] > 0 && loadShared(&height[i - 1]) == level) ||
                     (x + 1 < s.width && r.right[i] > 0 && loadShared(&height[i + 1]) == level) ||
                     (y > 0 && r.up[i] > 0 && loadShared(&height[i - s.width1]) == level) ||
                     (y + 1 < s.height && r.down[i] > 0 && loadShared(&height[i + s.width1]) == level);
    if (!hit) return;
    seam::storeShared(&height[i], level + 1);
    visited[i] = false;
    seam::storeFlag(over);
  }
};

struct KernelGetResults {
  const int* height;
  mutable PtrStepSz<int> labels;
  int width, height_, width1;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int i = t.global_x();
    if (i >= width * height_) return;
    const int x = i % width, y = i / width;
    labels(y, x) = height[y * width1 + x];
  }
};

}  // namespace

int CudaGCGraph::bfsLabeling(const GpuMat& mask1, const GpuMat& mask2, int maxBfsCount) {
  const Sizes s{graph_size, width, height, graph_size1, width1, height1};
  const Residuals r{d_left_weight, d_right_weight, d_down_weight, d_up_weight, d_excess_flow};
  cuda::Stream& st = cuda::Stream::Null();
  const dim3 grid{unsigned(num_of_blocks), 1u, 1u}, block{unsigned(num_of_threads_per_block), 1u, 1u};
  LW_GPU_ASSERT(cuda::memcpy(d_graph_heightr, h_graph_height, std::size_t(size_int), cuda::MemcpyHostToDevice));
  for (int i = 0; i < graph_size1; ++i) h_pixel_mask[i] = true;
  LW_GPU_ASSERT(cuda::memcpy(d_pixel_mask, h_pixel_mask, std::size_t(graph_size1), cuda::MemcpyHostToDevice));
  cuda::launch(grid, block, st,
               KernelBfsT{seam::view<int>(mask1), seam::view<int>(mask2), d_excess_flow, d_graph_heightr, d_pixel_mask, s},
               "kernel_bfs_t");
  counter = 1;
  seam::waitForWork();
  LW_GPU_ASSERT(cuda::memcpy(d_counter, &counter, sizeof(int), cuda::MemcpyHostToDevice));
  do {
    h_over = false;
    LW_GPU_ASSERT(cuda::memcpy(d_over, &h_over, 1, cuda::MemcpyHostToDevice));
    cuda::launch(grid, block, st, KernelBfs{r, d_graph_heightr, d_pixel_mask, s, d_over, counter}, "kernel_bfs");
    seam::waitForWork();
    LW_GPU_ASSERT(cuda::memcpy(&h_over, d_over, 1, cuda::MemcpyDeviceToHost));
    ++counter;
  } while (h_over);
  stats_.bfsLevels = counter - 1;
  seam::waitForWork();
  return maxBfsCount < counter ? 1 : 0;
}

int CudaGCGraph::cudaCutsGetResult(GpuMat& labels) {
  labels.create(height, width, CV_32S);
  cuda::launch(dim3(unsigned(num_of_blocks)), dim3(unsigned(num_of_threads_per_block)), cuda::Stream::Null(),
               KernelGetResults{d_graph_heightr, seam::view<int>(labels), width, height, width1}, "kernel_get_results");
  seam::waitForWork();
  return 0;
}

}  // namespace lumaweave
