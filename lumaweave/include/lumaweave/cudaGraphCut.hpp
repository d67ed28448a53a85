// Two-label minimum cut on a 4-connected pixel grid, solved on the device by block-parallel
// push-relabel, with the residual graph kept from frame to frame for warm starts.
#pragma once

#include <cstdint>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/runtime.hpp"
#include "lumaweave/cuda/stream.hpp"

namespace lumaweave {

using cuda::GpuMat;

// a / b rounded up (for non-negative a, positive b).
int divCeil(int a, int b);

// Checks a device runtime call: prints "GPUAssert: <error> <file> <line>" to stderr and, with
// abort, ends the process with the error code. Device failures here have no recovery path.
void gpuAssert(cuda::Error code, const char* file, int64_t line, bool abort = true);

#define LW_GPU_ASSERT(expr) ::lumaweave::gpuAssert((expr), __FILE__, __LINE__, true)

class CudaGCGraph {
 public:
  CudaGCGraph();
  ~CudaGCGraph();
  // Owns device buffers: movable, never copied.
  CudaGCGraph(const CudaGCGraph&) = delete;
  CudaGCGraph& operator=(const CudaGCGraph&) = delete;
  CudaGCGraph(CudaGCGraph&& other) noexcept;
  CudaGCGraph& operator=(CudaGCGraph&& other) noexcept;

  // Geometry for a col x row window; with allocateMemory also (re)allocates every buffer,
  // releasing what an earlier init held. numLabels must be 2.
  void init(int col, int row, int numLabels, bool allocateMemory);

  // This frame's capacities (COST_COLOR); with setResiduals they also become the residual graph.
  // img: CV_32FC3, masks and foreground: CV_32S, all width x height.
  void setGraphWeightsColor(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1,
                            const GpuMat& originalMask2, const GpuMat& mask1, const GpuMat& mask2,
                            const GpuMat& fg1, const GpuMat& fg2, int terminalCost, int badRegionPenalty,
                            bool setResiduals);
  void setGraphWeightsColor(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1,
                            const GpuMat& originalMask2, const GpuMat& mask1, const GpuMat& mask2,
                            const GpuMat& fg1, const GpuMat& fg2, int terminalCost, int badRegionPenalty,
                            bool setResiduals, cuda::Stream& stream);
  // This frame's capacities, keeping as much of the previous flow as still fits them.
  void updateLastResidualGraph(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1,
                               const GpuMat& originalMask2, const GpuMat& mask1, const GpuMat& mask2,
                               const GpuMat& fg1, const GpuMat& fg2, int terminalCost, int badRegionPenalty);
  void updateLastResidualGraph(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1,
                               const GpuMat& originalMask2, const GpuMat& mask1, const GpuMat& mask2,
                               const GpuMat& fg1, const GpuMat& fg2, int terminalCost, int badRegionPenalty,
                               cuda::Stream& stream);
  // Solves; returns 1 (restart wanted) when the labelling search needed maxBfsCount levels or
  // more, else 0 and labels (height x width CV_32S): non-zero = first image, 0 = second.
  // Throws std::invalid_argument when iterationsPerCheck < 1. The whole solve is one launch; the
  // host waits once, for its verdict. With a stream, labels are ready when that stream is.
  int maxflow(GpuMat& labels, const GpuMat& mask1, const GpuMat& mask2, int iterationsPerCheck, int maxBfsCount);
  int maxflow(GpuMat& labels, const GpuMat& mask1, const GpuMat& mask2, int iterationsPerCheck, int maxBfsCount,
              cuda::Stream& stream);
  void updateEdgeCapacities();
  void updateEdgeCapacities(cuda::Stream& stream);
  // From the next capacities on, a cut pays weight per edge for every column it lies away from
  // the seam stored by updateSeam, so that cuts of equal cost keep the previous seam. 0 (the
  // default) leaves the capacities exactly as without it. With reach >= 0, each row in which either
  // foreground reaches kMovingLevel within reach columns of that seam is left free of the hold,
  // so the seam moves there as it would without it. Throws std::invalid_argument for a weight
  // outside [0, kMaxSeamHold].
  static constexpr int kMaxSeamHold = 1000000;
  static constexpr int kMovingLevel = 16;
  void setSeamHold(int weight, int reach = -1);
  int seamHold() const { return seamHold_; }
  // Seam column of every row of a CV_32S window mask (-1 where the row does not change image).
  void updateSeam(const GpuMat& mask, bool firstFrame);
  void updateSeam(const GpuMat& mask, bool firstFrame, cuda::Stream& stream);
  // dst (size and type of submask): non-zero within border columns of the stored seam.
  void updateSeamMask(const GpuMat& submask, GpuMat& dst, int border);
  void updateSeamMask(const GpuMat& submask, GpuMat& dst, int border, cuda::Stream& stream);

  // What the last solve did (diagnostics and benchmarks).
  struct SolveStats {
    int passes = 0;           // push/relabel passes
    int globalRelabels = 0;   // exact height rebuilds
    int bfsLevels = 0;        // levels of the labelling search
    bool converged = true;    // false when the pass cap ended the solve
  };
  const SolveStats& lastSolve() const { return stats_; }

  // Geometry.
  int width = 0, height = 0, width1 = 0, height1 = 0;
  int graph_size = 0, graph_size1 = 0, size_int = 0;
  int threads_x = 32, threads_y = 8, blocks_x = 0, blocks_y = 0;
  int num_of_threads_per_block = 256, num_of_blocks = 0, num_Labels = 2;

  // Residual graph, capacities of the previous solve, capacities of this frame.
  int *d_left_weight = nullptr, *d_right_weight = nullptr, *d_down_weight = nullptr, *d_up_weight = nullptr,
      *d_excess_flow = nullptr;
  int *orig_left_weight = nullptr, *orig_right_weight = nullptr, *orig_down_weight = nullptr,
      *orig_up_weight = nullptr, *orig_excess_flow = nullptr;
  int *new_left_weight = nullptr, *new_right_weight = nullptr, *new_down_weight = nullptr,
      *new_up_weight = nullptr, *new_excess_flow = nullptr;
  int* d_relabel_mask = nullptr;
  int *d_graph_heightr = nullptr, *d_graph_heightw = nullptr;
  bool* d_pixel_mask = nullptr;
  int *seam = nullptr, *seam_old = nullptr;
  bool *d_finish = nullptr, *d_over = nullptr;
  int *d_counter = nullptr, *d_relabel = nullptr, *d_block_num = nullptr;

  int* h_reset_mem = nullptr;
  int* h_graph_height = nullptr;
  bool* h_pixel_mask = nullptr;
  int* h_relabel_mask = nullptr;
  bool h_over = false;
  int counter = 0;

 private:
  void h_mem_init();
  void d_mem_init();
  // Push-relabel passes and the labelling search in one launch; the verdict into d_stats_.
  void cudaCutsStochastic(int iterationsPerCheck, int maxBfsCount, cuda::Stream& stream);
  int cudaCutsGetResult(GpuMat& labels, cuda::Stream& stream);
  void cudaCutsFreeMem();
  void buildWeights(const GpuMat& img1, const GpuMat& img2, const GpuMat& originalMask1, const GpuMat& originalMask2,
                    const GpuMat& mask1, const GpuMat& mask2, const GpuMat& fg1, const GpuMat& fg2, int terminalCost,
                    int badRegionPenalty, cuda::Stream& stream);
  void swapWith(CudaGCGraph& other) noexcept;

  // Work lists of the solve's searches: this level's nodes, the next level's.
  int* d_frontier_ = nullptr;
  int* d_next_frontier_ = nullptr;
  int* d_stats_ = nullptr;       // the solve's verdict: passes, rebuilds, levels, converged, restart
  int h_stats_[8] = {};
  GpuMat labels_scratch_;        // labels of a solve whose caller's image did not fit yet
  bool allocated_ = false;
  SolveStats stats_;
  int seamHold_ = 0;
  int holdReach_ = -1;
  int* d_free_rows_ = nullptr;  // per row: released from the hold
  bool seamKnown_ = false;  // seam holds a labelled frame's seam
};

}  // namespace lumaweave
