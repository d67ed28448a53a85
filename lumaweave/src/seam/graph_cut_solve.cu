// The solve: block-parallel push-relabel over 32x8 tiles with heights staged in shared memory,
// exact height rebuilds, then the level-by-level search that decides each pixel's side.
//
// Terminal links live in the excess: positive = supply from the source (second image), negative =
// residual capacity to the sink (first image). Heights are distances to a sink-linked node; a
// node that no residual path joins to the sink gets kDeadHeight and never pushes again, which is
// what ends a solve whose remaining excess is trapped on the source side.
#include <algorithm>
#include <stdexcept>

#include "logging/log.hpp"
#include "lumaweave/cudaGraphCut.hpp"
#include "seam/seam_support.cuh"

namespace lumaweave {

namespace {

using seam::kDeadHeight;
using seam::loadShared;
using seam::PtrStepSz;
using seam::Residuals;
using seam::Sizes;

constexpr int kTileW = 32, kTileH = 8;
constexpr int kHaloW = kTileW + 2, kHaloH = kTileH + 2;
static_assert(kHaloW * kHaloH <= 356, "the height tile holds the 32x8 block and its border");

// Loads the tile's heights with a one-node border (dead outside the grid) into shared memory.
LW_HOST_DEVICE inline void loadTile(const cuda::ThreadIndex& t, const int* heights, const Sizes& s, int* tile) {
  const int tx = int(t.thread.x), ty = int(t.thread.y);
  const int x = t.global_x(), y = t.global_y();
  auto at = [&](int gx, int gy) {
    return gx < 0 || gy < 0 || gx >= s.width1 || gy >= s.height1 ? kDeadHeight : loadShared(&heights[gy * s.width1 + gx]);
  };
  tile[(ty + 1) * kHaloW + tx + 1] = at(x, y);
  if (tx == 0) tile[(ty + 1) * kHaloW] = at(x - 1, y);
  if (tx == kTileW - 1) tile[(ty + 1) * kHaloW + kTileW + 1] = at(x + 1, y);
  if (ty == 0) tile[tx + 1] = at(x, y - 1);
  if (ty == kTileH - 1) tile[(kTileH + 1) * kHaloW + tx + 1] = at(x, y + 1);
}

// Neighbour d of a tile cell: 0 left, 1 right, 2 up, 3 down.
LW_HOST_DEVICE inline int tileNeighbour(int cell, int d) {
  return d == 0 ? cell - 1 : d == 1 ? cell + 1 : d == 2 ? cell - kHaloW : cell + kHaloW;
}

// Sets every node's height to 0 where it links to the sink and dead elsewhere (padding too), the
// start of an exact rebuild.
struct KernelPushStart {
  Residuals r;
  int* relabel_mask;
  int* height_a;
  int* height_b;
  Sizes s;
  int* relabel;
  int* counter;
  bool* finish;
  int* frontier;  // receives the sink-linked nodes, the search's level 0
  int* frontier_count;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= s.width1 || y >= s.height1) return;
    const int i = y * s.width1 + x;
    const int h = x < s.width && y < s.height && r.excess[i] < 0 ? 0 : kDeadHeight;
    height_a[i] = h;
    height_b[i] = h;
    relabel_mask[i] = 0;
    if (h == 0) frontier[cuda::atomicAdd(frontier_count, 1)] = i;
  }
};

// One level of the exact rebuild, a breadth-first search from the sink links over reverse
// residual edges: each node of this level's list claims its unreached neighbours that have a
// residual edge into it for the next level (one claim wins per node) and lists them.
struct KernelRelabelLevel {
  Residuals r;
  int* heights;
  Sizes s;
  const int* frontier;
  int count;
  int* next;
  int* next_count;
  int level;
  LW_HOST_DEVICE void claim(int u, bool edge) const {
    if (!edge || loadShared(&heights[u]) != kDeadHeight) return;
    if (cuda::atomicCAS(&heights[u], kDeadHeight, level + 1) == kDeadHeight) next[cuda::atomicAdd(next_count, 1)] = u;
  }
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t) const {
    const int k = t.global_x();
    if (k >= count) return;
    const int v = frontier[k];
    const int x = v % s.width1, y = v / s.width1;
    if (x > 0) claim(v - 1, r.right[v - 1] > 0);
    if (x + 1 < s.width) claim(v + 1, r.left[v + 1] > 0);
    if (y > 0) claim(v - s.width1, r.down[v - s.width1] > 0);
    if (y + 1 < s.height) claim(v + s.width1, r.up[v + s.width1] > 0);
  }
};

// Push pass: every live node with excess sends it along residual edges to neighbours exactly one
// level lower (heights from buffer A). Within one pass the two ends of an edge never both push
// along it, so edge residuals need no atomics; the excess of the receiver does. The pass runs over
// a rectangle of tiles (offset ox, oy) and widens box to every node that had work or received
// flow, so the host can shrink or grow the rectangle to where the work is.
struct KernelPush {
  struct Shared {
    int tile[356];  // 34 x 10 tile with border
    int box[4];     // min x, min y, max x, max y of this block's work
  };
  static constexpr int kPhases = 3;
  Residuals r;
  int* relabel_mask;
  int* height_a;
  int* height_b;
  Sizes s;
  int* block_num;
  bool* finish;
  int ox, oy;
  int* box;
  LW_HOST_DEVICE static void widen(int* b, int x, int y) {
    cuda::atomicMin(&b[0], x);
    cuda::atomicMin(&b[1], y);
    cuda::atomicMax(&b[2], x);
    cuda::atomicMax(&b[3], y);
  }
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t0, Shared& sh, int phase) const {
    cuda::ThreadIndex t = t0;
    t.block.x += unsigned(ox);
    t.block.y += unsigned(oy);
    if (phase == 0) {
      loadTile(t, height_a, s, sh.tile);
      if (t.local_id() == 0) sh.box[0] = sh.box[1] = kDeadHeight, sh.box[2] = sh.box[3] = -1;
      return;
    }
    if (phase == 2) {
      if (t.local_id() == 0 && sh.box[2] >= 0) {
        cuda::atomicMin(&box[0], sh.box[0]);
        cuda::atomicMin(&box[1], sh.box[1]);
        cuda::atomicMax(&box[2], sh.box[2]);
        cuda::atomicMax(&box[3], sh.box[3]);
        seam::storeFlag(finish);
      }
      return;
    }
    const int x = t.global_x(), y = t.global_y();
    if (x >= s.width || y >= s.height) return;
    const int i = y * s.width1 + x;
    const int cell = (int(t.thread.y) + 1) * kHaloW + int(t.thread.x) + 1;
    const int h = sh.tile[cell];
    int e = loadShared(&r.excess[i]);
    if (e <= 0 || h >= kDeadHeight) return;
    widen(sh.box, x, y);
    int* dir[4] = {r.left, r.right, r.up, r.down};
    int* opp[4] = {r.right, r.left, r.down, r.up};
    const int step[4] = {-1, 1, -s.width1, s.width1};
    const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
    for (int d = 0; d < 4 && e > 0; ++d) {
      if (sh.tile[tileNeighbour(cell, d)] + 1 != h) continue;
      const int cap = dir[d][i];
      if (cap <= 0) continue;
      const int amount = cap < e ? cap : e;
      const int j = i + step[d];
      dir[d][i] = cap - amount;
      opp[d][j] += amount;
      cuda::atomicAdd(&r.excess[j], amount);
      cuda::atomicAdd(&r.excess[i], -amount);
      widen(sh.box, x + dx[d], y + dy[d]);
      e -= amount;
    }
  }
};

// Relabel pass: a live node left with excess and no admissible edge rises to one above its lowest
// residual neighbour (heights read from A, written to B, so neighbours never see a half-done
// pass); above graph_size no path to the sink can exist, so the node is dead.
struct KernelRelabel {
  struct Shared {
    int tile[356];
  };
  static constexpr int kPhases = 2;
  Residuals r;
  int* relabel_mask;
  int* height_a;
  int* height_b;
  Sizes s;
  int* block_num;
  int ox, oy;
  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t0, Shared& sh, int phase) const {
    cuda::ThreadIndex t = t0;
    t.block.x += unsigned(ox);
    t.block.y += unsigned(oy);
    if (phase == 0) {
      loadTile(t, height_a, s, sh.tile);
      return;
    }
    const int x = t.global_x(), y = t.global_y();
    if (x >= s.width1 || y >= s.height1) return;
    const int i = y * s.width1 + x;
    const int cell = (int(t.thread.y) + 1) * kHaloW + int(t.thread.x) + 1;
    const int h = sh.tile[cell];
    int next = h;
    if (x < s.width && y < s.height && h < kDeadHeight && r.excess[i] > 0) {
      const int* dir[4] = {r.left, r.right, r.up, r.down};
      int lowest = kDeadHeight;
      bool admissible = false;
      for (int d = 0; d < 4; ++d) {
        if (dir[d][i] <= 0) continue;
        const int hn = sh.tile[tileNeighbour(cell, d)];
        if (hn + 1 == h) admissible = true;
        if (hn < lowest) lowest = hn;
      }
      if (!admissible) {
        next = lowest >= kDeadHeight || lowest + 1 >= s.graph_size ? kDeadHeight : lowest + 1;
        relabel_mask[i] = 1;
      }
    }
    height_b[i] = next;
  }
};

}  // namespace

void CudaGCGraph::globalRelabel(int* heights) {
  const Sizes s{graph_size, width, height, graph_size1, width1, height1};
  const Residuals r{d_left_weight, d_right_weight, d_down_weight, d_up_weight, d_excess_flow};
  const dim3 block{unsigned(threads_x), unsigned(threads_y), 1u};
  cuda::Stream& st = cuda::Stream::Null();
  // Heights reset to the sink links, then one search level per launch until no node is reached.
  int count = 0;
  LW_GPU_ASSERT(cuda::memcpy(d_frontier_count_, &count, sizeof(int), cuda::MemcpyHostToDevice));
  cuda::launch(dim3(unsigned(divCeil(width1, 32)), unsigned(divCeil(height1, 8))), block, st,
               KernelPushStart{r, d_relabel_mask, heights, heights, s, d_relabel, d_counter, d_finish, d_frontier_,
                               d_frontier_count_},
               "kernel_push_start_stochastic");
  LW_GPU_ASSERT(cuda::memcpy(&count, d_frontier_count_, sizeof(int), cuda::MemcpyDeviceToHost));
  int* frontier = d_frontier_;
  int* next = d_next_frontier_;
  for (int level = 0; count > 0; ++level) {
    const int zero = 0;
    LW_GPU_ASSERT(cuda::memcpy(d_frontier_count_, &zero, sizeof(int), cuda::MemcpyHostToDevice));
    cuda::launch(dim3(unsigned(divCeil(count, 256))), dim3(256), st,
                 KernelRelabelLevel{r, heights, s, frontier, count, next, d_frontier_count_, level},
                 "kernel_relabel_level");
    LW_GPU_ASSERT(cuda::memcpy(&count, d_frontier_count_, sizeof(int), cuda::MemcpyDeviceToHost));
    std::swap(frontier, next);
  }
  ++stats_.globalRelabels;
}

void CudaGCGraph::cudaCutsStochastic(int iterationsPerCheck) {
  const Sizes s{graph_size, width, height, graph_size1, width1, height1};
  const Residuals r{d_left_weight, d_right_weight, d_down_weight, d_up_weight, d_excess_flow};
  const dim3 block{unsigned(threads_x), unsigned(threads_y), 1u};
  cuda::Stream& st = cuda::Stream::Null();
  bool didPush = true;
  int pushCount = 2;
  const int block_num = width1 / 32, zero = 0;
  LW_GPU_ASSERT(cuda::memcpy(d_counter, &num_of_blocks, sizeof(int), cuda::MemcpyHostToDevice));
  LW_GPU_ASSERT(cuda::memcpy(d_block_num, &block_num, sizeof(int), cuda::MemcpyHostToDevice));
  LW_GPU_ASSERT(cuda::memcpy(d_relabel, &zero, sizeof(int), cuda::MemcpyHostToDevice));
  counter = 1;
  // The start: exact heights in both buffers, so the first passes already push toward the sink.
  globalRelabel(d_graph_heightw);
  LW_GPU_ASSERT(cuda::memcpy(d_graph_heightr, d_graph_heightw, std::size_t(size_int), cuda::MemcpyDeviceToDevice));
  LW_GPU_ASSERT(cuda::memset(d_finish, 0, 1));
  // Local relabelling alone lets trapped excess climb one level per pass; an exact rebuild every
  // few passes declares it dead instead (the rebuild is a cheap work-list search; 8 measured best
  // on 200x1100 windows).
  const int rebuildEvery = 8;
  const int passCap = std::max(20000, 8 * (width + height));
  stats_.converged = true;
  int passes = 0;
  // The rectangle of tiles the passes run over: all of them at first, then where the work was
  // during the last check interval, one tile wider. Nodes outside it hold the same height in both
  // buffers (synchronised whenever the rectangle changes), so skipping them changes nothing.
  int rx0 = 0, ry0 = 0, rx1 = blocks_x, ry1 = blocks_y;
  const int emptyBox[4] = {kDeadHeight, kDeadHeight, -1, -1};
  LW_GPU_ASSERT(cuda::memcpy(d_active_box_, emptyBox, sizeof emptyBox, cuda::MemcpyHostToDevice));
  do {
    int* a = (counter % 2 == 0) ? d_graph_heightr : d_graph_heightw;
    int* b = (counter % 2 == 0) ? d_graph_heightw : d_graph_heightr;
    const dim3 region{unsigned(rx1 - rx0), unsigned(ry1 - ry0), 1u};
    cuda::launchPhased(region, block, st,
                       KernelPush{r, d_relabel_mask, a, b, s, d_block_num, d_finish, rx0, ry0, d_active_box_},
                       "kernel_push_stochastic");
    cuda::launchPhased(region, block, st, KernelRelabel{r, d_relabel_mask, a, b, s, d_block_num, rx0, ry0},
                       "kernel_relabel_stochastic");
    ++passes;
    bool sync = false;
    if (counter % iterationsPerCheck == 0) {
      LW_GPU_ASSERT(cuda::memcpy(&didPush, d_finish, 1, cuda::MemcpyDeviceToHost));
      pushCount = didPush ? 2 : pushCount - 1;
      LW_GPU_ASSERT(cuda::memset(d_finish, 0, 1));
      if (didPush) {
        int bx[4];
        LW_GPU_ASSERT(cuda::memcpy(bx, d_active_box_, sizeof bx, cuda::MemcpyDeviceToHost));
        LW_GPU_ASSERT(cuda::memcpy(d_active_box_, emptyBox, sizeof emptyBox, cuda::MemcpyHostToDevice));
        const int nx0 = std::max(0, bx[0] / 32 - 1), ny0 = std::max(0, bx[1] / 8 - 1);
        const int nx1 = std::min(blocks_x, bx[2] / 32 + 2), ny1 = std::min(blocks_y, bx[3] / 8 + 2);
        sync = nx0 != rx0 || ny0 != ry0 || nx1 != rx1 || ny1 != ry1;
        rx0 = nx0, ry0 = ny0, rx1 = nx1, ry1 = ny1;
      }
    }
    if (passes % rebuildEvery == 0 && pushCount > 0) {
      globalRelabel(b);  // b is the next pass's A
      sync = true;
    }
    if (sync) LW_GPU_ASSERT(cuda::memcpy(a, b, std::size_t(size_int), cuda::MemcpyDeviceToDevice));
    ++counter;
    if (passes >= passCap && (pushCount > 0 || counter < 2)) {
      LOGE << "Graph cut did not converge within " << passCap << " push-relabel passes on a " << width << "x"
           << height << " window; the cut of this frame may not be minimal.";
      stats_.converged = false;
      break;
    }
  } while (pushCount > 0 || counter < 2);
  stats_.passes = passes;
  seam::waitForWork();
}

int CudaGCGraph::maxflow(GpuMat& labels, const GpuMat& mask1, const GpuMat& mask2, int iterationsPerCheck,
                         int maxBfsCount) {
  if (iterationsPerCheck < 1)
    throw std::invalid_argument("CudaGCGraph::maxflow expects iterationsPerCheck of at least 1.");
  if (!allocated_) throw std::logic_error("CudaGCGraph::maxflow needs a graph initialised with allocation.");
  stats_ = SolveStats();
  cudaCutsStochastic(iterationsPerCheck);
  if (bfsLabeling(mask1, mask2, maxBfsCount) != 0) return 1;
  return cudaCutsGetResult(labels);
}

}  // namespace lumaweave
