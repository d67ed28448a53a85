// Capacities of one frame (colour cost, coverage and foreground penalties) and the carry-over
// of the previous frame's flow onto them.
#include <algorithm>
#include <stdexcept>

#include "lumaweave/cudaGraphCut.hpp"
#include "seam/seam_support.cuh"

namespace lumaweave {

namespace {

using seam::PtrStepSz;
using seam::view;

// Terminal links in the excess: the first image's side is the sink (negative), the second's the
// source (positive); a pixel both images may take has none.
struct SetTerminalWeights {
  PtrStepSz<int> mask1, mask2;
  int* excess;
  int terminalCost;
  int2 size;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= size.x || y >= size.y) return;
    int e = 0;
    if (x < mask1.cols && y < mask1.rows) {
      const bool m1 = mask1(y, x) != 0, m2 = mask2(y, x) != 0;
      e = m1 == m2 ? 0 : (m1 ? -terminalCost : terminalCost);
    }
    excess[y * size.x + x] = e;
  }
};

// Capacity of the edge between p and q: squared colour difference of the two images at both
// ends (OpenCV's COST_COLOR measure, scaled down to integers), plus badRegionPenalty where either
// image does not cover an end, plus up to badRegionPenalty for foreground at either end.
struct EdgeCost {
  PtrStepSz<float3> img1, img2;
  PtrStepSz<int> om1, om2, fg1, fg2;
  int penalty;
  // The seam of the last labelled frame (one column per row, -1 where a row had none), what a
  // cut pays per column of distance from it (0 leaves the capacities as they were), and the rows
  // left free of it because something moves near the seam there (null: none).
  const int* seam;
  int hold;
  const int* freeRows;
  LW_HOST_DEVICE float colour(int y, int x) const {
    const float3 a = img1(y, x), b = img2(y, x);
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return (dx * dx + dy * dy + dz * dz) * (1.0f / 16.0f);
  }
  LW_HOST_DEVICE int operator()(int y0, int x0, int y1, int x1) const {
    int w = int(colour(y0, x0) + colour(y1, x1) + 0.5f) + 1;
    if (!om1(y0, x0) || !om1(y1, x1) || !om2(y0, x0) || !om2(y1, x1)) w += penalty;
    int f = fg1(y0, x0);
    f = fg2(y0, x0) > f ? fg2(y0, x0) : f;
    f = fg1(y1, x1) > f ? fg1(y1, x1) : f;
    f = fg2(y1, x1) > f ? fg2(y1, x1) : f;
    f = f < 0 ? 0 : (f > 255 ? 255 : f);
    w += int((long long)penalty * f / 255);
    if (hold > 0 && !(freeRows && (freeRows[y0] || freeRows[y1]))) w += hold * seamDistance(y0, x0, y1, x1);
    return w;
  }
  // How far cutting this edge lies from the previous seam: for a horizontal edge the column
  // distance of its boundary to the seam's, for a vertical one the distance to the columns the
  // previous seam itself crossed between the two rows (0 there, so the old cut pays nothing).
  LW_HOST_DEVICE int seamDistance(int y0, int x0, int y1, int x1) const {
    const int kFar = 256;  // bounds the capacity; farther cuts are all equally unwelcome
    int d = 0;
    if (y0 == y1) {
      const int s = seam[y0];
      if (s < 0) return 0;
      const int b = x0 > x1 ? x0 : x1;
      d = b > s ? b - s : s - b;
    } else {
      int s0 = seam[y0], s1 = seam[y1];
      if (s0 < 0 && s1 < 0) return 0;
      if (s0 < 0) s0 = s1;
      if (s1 < 0) s1 = s0;
      const int lo = s0 < s1 ? s0 : s1, hi = s0 < s1 ? s1 : s0;
      d = x0 < lo ? lo - x0 : (x0 >= hi ? x0 - hi + 1 : 0);
    }
    return d < kFar ? d : kFar;
  }
};

// Per row: 1 where either foreground reaches level within reach columns of the previous seam in
// this very row, so the seam there is as free to move as without the hold. Rows around it stay
// held: a row released for a neighbour's motion has nothing to steer its cut and wanders.
struct MarkMovingRows {
  PtrStepSz<int> fg1, fg2;
  const int* seam;
  int* freeRows;
  int reach, level;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int y = t.global_x();
    if (y >= fg1.rows) return;
    int moving = 0;
    const int s = seam[y];
    if (s >= 0) {
      const int x0 = s - reach - 1 > 0 ? s - reach - 1 : 0, x1 = s + reach < fg1.cols - 1 ? s + reach : fg1.cols - 1;
      for (int x = x0; x <= x1 && !moving; ++x) moving = fg1(y, x) >= level || fg2(y, x) >= level;
    }
    freeRows[y] = moving;
  }
};

template <int DX, int DY> struct SetEdgeWeights {
  EdgeCost cost;
  int* weights;
  int2 size;
  int width, height;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= size.x || y >= size.y) return;
    const int nx = x + DX, ny = y + DY;
    const bool real = x < width && y < height && nx >= 0 && ny >= 0 && nx < width && ny < height;
    weights[y * size.x + x] = real ? cost(y, x, ny, nx) : 0;
  }
};

struct UpdateTerminalWeights {
  const int* orig;
  const int* next;
  int* excess;
  int2 size;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= size.x || y >= size.y) return;
    const int i = y * size.x + x;
    excess[i] += next[i] - orig[i];
  }
};

// Moves the capacity of one direction (this node toward its neighbour) from orig to next. The
// flow the previous solve sent along it stays as far as the new capacity allows; what no longer
// fits goes back to this node as excess and leaves the neighbour with a deficit, which the excess
// form reads as a sink link of the same size: the min cut does not change. Each edge pair is
// touched by one thread, the excess of both ends atomically.
template <int DX, int DY> struct UpdateEdgeWeights {
  const int* orig;
  const int* next;
  int* residual;
  int* opposite;
  int* excess;
  int2 size;
  int width, height;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= width || y >= height) return;
    const int nx = x + DX, ny = y + DY;
    if (nx < 0 || ny < 0 || nx >= width || ny >= height) return;
    const int i = y * size.x + x, j = ny * size.x + nx;
    const int flow = orig[i] - residual[i];  // negative: net flow arrives from the neighbour
    const int kept = flow > next[i] ? next[i] : flow;
    residual[i] = next[i] - kept;
    opposite[j] += kept - flow;
    if (kept != flow) {
      cuda::atomicAdd(&excess[i], flow - kept);
      cuda::atomicAdd(&excess[j], kept - flow);
    }
  }
};

}  // namespace

void CudaGCGraph::buildWeights(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1,
                               const GpuMat& originalMask2, const GpuMat& mask1, const GpuMat& mask2,
                               const GpuMat& fg1, const GpuMat& fg2, int terminalCost, int badRegionPenalty,
                               cuda::Stream& s) {
  const cv::Size win(width, height);
  const GpuMat* ints[] = {&originalMask1, &originalMask2, &mask1, &mask2, &fg1, &fg2};
  CV_Assert(img1.size() == win && img2.size() == win && img1.type() == CV_32FC3 && img2.type() == CV_32FC3);
  for (const GpuMat* m : ints) CV_Assert(m->size() == win && m->type() == CV_32S);
  if (!allocated_) throw std::logic_error("CudaGCGraph needs a graph initialised with allocation.");
  const int2 size = make_int2(width1, height1);
  const dim3 grid(unsigned(divCeil(width1, 32)), unsigned(divCeil(height1, 32)));
  cuda::launch(grid, seam::kImageBlock, s,
               SetTerminalWeights{view<int>(mask1), view<int>(mask2), new_excess_flow, terminalCost, size},
               "setTerminalWeights");
  const bool hold = seamKnown_ && seamHold_ > 0, release = hold && holdReach_ >= 0;
  if (release)
    cuda::launch(dim3(unsigned(divCeil(height, 256))), dim3(256), s,
                 MarkMovingRows{view<int>(fg1), view<int>(fg2), seam, d_free_rows_, holdReach_, kMovingLevel},
                 "markMovingRows");
  const EdgeCost cost{view<float3>(img1),    view<float3>(img2), view<int>(originalMask1), view<int>(originalMask2),
                      view<int>(fg1),        view<int>(fg2),     badRegionPenalty,
                      seam,                  hold ? seamHold_ : 0, release ? d_free_rows_ : nullptr};
  cuda::launch(grid, seam::kImageBlock, s, SetEdgeWeights<-1, 0>{cost, new_left_weight, size, width, height},
               "setLeftWeights");
  cuda::launch(grid, seam::kImageBlock, s, SetEdgeWeights<1, 0>{cost, new_right_weight, size, width, height},
               "setRightWeights");
  cuda::launch(grid, seam::kImageBlock, s, SetEdgeWeights<0, -1>{cost, new_up_weight, size, width, height},
               "setTopWeights");
  cuda::launch(grid, seam::kImageBlock, s, SetEdgeWeights<0, 1>{cost, new_down_weight, size, width, height},
               "setBottomWeights");
}

void CudaGCGraph::setGraphWeightsColor(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1,
                                       const GpuMat& originalMask2, const GpuMat& mask1, const GpuMat& mask2,
                                       const GpuMat& fg1, const GpuMat& fg2, int terminalCost, int badRegionPenalty,
                                       bool setResiduals) {
  setGraphWeightsColor(img1, img2, originalMask1, originalMask2, mask1, mask2, fg1, fg2, terminalCost,
                       badRegionPenalty, setResiduals, cuda::Stream::Null());
}

void CudaGCGraph::setGraphWeightsColor(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1,
                                       const GpuMat& originalMask2, const GpuMat& mask1, const GpuMat& mask2,
                                       const GpuMat& fg1, const GpuMat& fg2, int terminalCost, int badRegionPenalty,
                                       bool setResiduals, cuda::Stream& stream) {
  buildWeights(img1, img2, originalMask1, originalMask2, mask1, mask2, fg1, fg2, terminalCost, badRegionPenalty,
               stream);
  if (!allocated_) return;
  const std::size_t n = std::size_t(size_int);
  cuda::memsetAsync(d_relabel_mask, 0, n, stream);
  cuda::memsetAsync(d_graph_heightr, 0, n, stream);
  cuda::memsetAsync(d_graph_heightw, 0, n, stream);
  if (!setResiduals) return;
  const cuda::MemcpyKind d2d = cuda::MemcpyDeviceToDevice;
  cuda::memcpyAsync(d_excess_flow, new_excess_flow, n, d2d, stream);
  cuda::memcpyAsync(d_left_weight, new_left_weight, n, d2d, stream);
  cuda::memcpyAsync(d_right_weight, new_right_weight, n, d2d, stream);
  cuda::memcpyAsync(d_up_weight, new_up_weight, n, d2d, stream);
  cuda::memcpyAsync(d_down_weight, new_down_weight, n, d2d, stream);
}

void CudaGCGraph::updateLastResidualGraph(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1,
                                          const GpuMat& originalMask2, const GpuMat& mask1, const GpuMat& mask2,
                                          const GpuMat& fg1, const GpuMat& fg2, int terminalCost,
                                          int badRegionPenalty) {
  updateLastResidualGraph(img1, img2, originalMask1, originalMask2, mask1, mask2, fg1, fg2, terminalCost,
                          badRegionPenalty, cuda::Stream::Null());
}

void CudaGCGraph::updateLastResidualGraph(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1,
                                          const GpuMat& originalMask2, const GpuMat& mask1, const GpuMat& mask2,
                                          const GpuMat& fg1, const GpuMat& fg2, int terminalCost,
                                          int badRegionPenalty, cuda::Stream& s) {
  setGraphWeightsColor(img1, img2, originalMask1, originalMask2, mask1, mask2, fg1, fg2, terminalCost,
                       badRegionPenalty, false, s);
  if (!allocated_) return;
  const int2 size = make_int2(width1, height1);
  const dim3 grid(unsigned(divCeil(width1, 32)), unsigned(divCeil(height1, 32)));
  cuda::launch(grid, seam::kImageBlock, s, UpdateTerminalWeights{orig_excess_flow, new_excess_flow, d_excess_flow, size},
               "updateTerminalWeights");
  cuda::launch(grid, seam::kImageBlock, s,
               UpdateEdgeWeights<-1, 0>{orig_left_weight, new_left_weight, d_left_weight, d_right_weight,
                                        d_excess_flow, size, width, height},
               "updateLeftWeights");
  cuda::launch(grid, seam::kImageBlock, s,
               UpdateEdgeWeights<1, 0>{orig_right_weight, new_right_weight, d_right_weight, d_left_weight,
                                       d_excess_flow, size, width, height},
               "updateRightWeights");
  cuda::launch(grid, seam::kImageBlock, s,
               UpdateEdgeWeights<0, -1>{orig_up_weight, new_up_weight, d_up_weight, d_down_weight, d_excess_flow,
                                        size, width, height},
               "updateTopWeights");
  cuda::launch(grid, seam::kImageBlock, s,
               UpdateEdgeWeights<0, 1>{orig_down_weight, new_down_weight, d_down_weight, d_up_weight,
                                       d_excess_flow, size, width, height},
               "updateBottomWeights");
}

}  // namespace lumaweave
