// The solve: push-relabel passes with exact height rebuilds, then the level-by-level search that
// decides each pixel's side, all in one looped launch whose loop state stays in shared memory, so
// the host neither launches per pass nor reads back per check or per level: one launch and one
// read of the result per solve.
//
// Terminal links live in the excess: positive = supply from the source (second image), negative =
// residual capacity to the sink (first image). Heights are distances to a sink-linked node; a
// node that no residual path joins to the sink gets kDeadHeight and never pushes again, which is
// what ends a solve whose remaining excess is trapped on the source side.
//
// One block runs the whole graph: the passes need every node in step and no board of the rig has
// a grid-wide barrier. Its threads stride over the nodes of the active region.
#include <algorithm>
#include <stdexcept>

#include "logging/log.hpp"
#include "lumaweave/cudaGraphCut.hpp"
#include "seam/graph_cut_solve.hpp"
#include "seam/seam_support.cuh"

namespace lumaweave {

namespace {

using seam::kDeadHeight;
using seam::loadShared;
using seam::Residuals;
using seam::Sizes;

constexpr int kTileW = 32, kTileH = 8;
// An exact rebuild every this many passes (a cheap work-list search; 8 measured best on 200x1100
// windows).
constexpr int kRebuildEvery = 8;

enum Mode : int {
  kSearchStart,  // seeds of a search: the sink-linked nodes
  kSearchLevel,  // one level of a search
  kPass,         // push, then relabel, over the active region
  kCopy,         // heights A <- B over the whole grid
  kDone,
};
enum Search : int { kRebuild, kLabel };

struct KernelSolve {
  struct Shared {
    int mode;
    int search;      // which search runs (a rebuild or the labelling)
    int count;       // nodes in this level's list
    int next;        // nodes in the next level's list
    int level;       // of the list being expanded
    int levels;      // non-empty levels of the labelling search
    int flip;        // which work list is this level's
    int after;       // the mode a rebuild's search hands over to
    int box[4];      // min x, min y, max x, max y of the passes' work since the last check
    int work;        // a pass had work since the last check
    int region[4];   // tiles the passes run over: x0, y0, x1, y1 (exclusive)
    int passes, counter, push_count, rebuilds;
    int converged;
  };
  static constexpr int kPhases = 3;

  Residuals r;
  int* height_r;
  int* height_w;
  int* frontier;
  int* next_frontier;
  int* stats;  // GraphCutStats, written at the end
  Sizes s;
  int iterations_per_check;
  int max_bfs_count;
  int pass_cap;
  int blocks_x, blocks_y;

  // The height buffers of this pass: A is read, B written.
  LW_HOST_DEVICE int* heightA(const Shared& sh) const { return sh.counter % 2 == 0 ? height_r : height_w; }
  LW_HOST_DEVICE int* heightB(const Shared& sh) const { return sh.counter % 2 == 0 ? height_w : height_r; }
  LW_HOST_DEVICE int* searchTarget(const Shared& sh) const {
    return sh.search == kLabel ? height_r : (sh.after == kCopy ? heightB(sh) : height_w);
  }
  // Rebuilds count levels from 0 and mark the unreached dead; the labelling counts from 1 and
  // leaves the unreached at 0.
  LW_HOST_DEVICE int base(const Shared& sh) const { return sh.search == kLabel ? 1 : 0; }
  LW_HOST_DEVICE int unreached(const Shared& sh) const { return sh.search == kLabel ? 0 : kDeadHeight; }
  LW_HOST_DEVICE int* list(const Shared& sh, bool next) const {
    return (sh.flip != 0) != next ? next_frontier : frontier;
  }
  LW_HOST_DEVICE static int heightAt(const int* h, const Sizes& s, int x, int y) {
    return x < 0 || y < 0 || x >= s.width1 || y >= s.height1 ? kDeadHeight : h[y * s.width1 + x];
  }
  LW_HOST_DEVICE static void widen(int* b, int x, int y) {
    cuda::atomicMin(&b[0], x);
    cuda::atomicMin(&b[1], y);
    cuda::atomicMax(&b[2], x);
    cuda::atomicMax(&b[3], y);
  }

  LW_HOST_DEVICE void startSearch(Shared& sh, int search, int after) const {
    sh.mode = kSearchStart;
    sh.search = search;
    sh.after = after;
    sh.count = 0;
    sh.next = 0;
    sh.flip = 0;
    sh.levels = 0;
  }

  LW_HOST_DEVICE void start(const cuda::ThreadIndex& t, Shared& sh) const {
    if (t.local_id() != 0) return;
    sh.passes = 0;
    sh.counter = 1;
    sh.push_count = 2;
    sh.rebuilds = 0;
    sh.converged = 1;
    sh.work = 0;
    sh.region[0] = sh.region[1] = 0;
    sh.region[2] = blocks_x;
    sh.region[3] = blocks_y;
    sh.box[0] = sh.box[1] = kDeadHeight;
    sh.box[2] = sh.box[3] = -1;
    // Exact heights in both buffers first, so the first passes already push toward the sink.
    startSearch(sh, kRebuild, kPass);
  }

  LW_HOST_DEVICE bool more(const Shared& sh) const { return sh.mode != kDone; }

  // Search seeds: every sink-linked node; everything else (padding too) unreached.
  LW_HOST_DEVICE void seed(const cuda::ThreadIndex& t, Shared& sh) const {
    int* target = searchTarget(sh);
    int* other = sh.search == kRebuild && sh.after == kPass ? height_r : nullptr;  // the start fills both
    const int b = base(sh), u = unreached(sh);
    for (int i = t.local_id(); i < s.graph_size1; i += t.block_threads()) {
      const int x = i % s.width1, y = i / s.width1;
      const bool linked = x < s.width && y < s.height && r.excess[i] < 0;
      target[i] = linked ? b : u;
      if (other) other[i] = linked ? b : u;
      if (linked) list(sh, false)[cuda::atomicAdd(&sh.count, 1)] = i;
    }
  }

  // One level: each listed node claims its unreached neighbours that have a residual edge into
  // it (one claim wins per node) and lists them for the next level.
  LW_HOST_DEVICE void claim(Shared& sh, int* h, int* other, int u, bool edge, int value) const {
    const int none = unreached(sh);
    if (!edge || loadShared(&h[u]) != none) return;
    if (cuda::atomicCAS(&h[u], none, value) != none) return;
    if (other) other[u] = value;
    list(sh, true)[cuda::atomicAdd(&sh.next, 1)] = u;
  }
  LW_HOST_DEVICE void expand(const cuda::ThreadIndex& t, Shared& sh) const {
    int* h = searchTarget(sh);
    int* other = sh.search == kRebuild && sh.after == kPass ? height_r : nullptr;
    const int value = base(sh) + sh.level + 1;
    const int* current = list(sh, false);
    for (int k = t.local_id(); k < sh.count; k += t.block_threads()) {
      const int v = current[k];
      const int x = v % s.width1, y = v / s.width1;
      if (x > 0) claim(sh, h, other, v - 1, r.right[v - 1] > 0, value);
      if (x + 1 < s.width) claim(sh, h, other, v + 1, r.left[v + 1] > 0, value);
      if (y > 0) claim(sh, h, other, v - s.width1, r.down[v - s.width1] > 0, value);
      if (y + 1 < s.height) claim(sh, h, other, v + s.width1, r.up[v + s.width1] > 0, value);
    }
  }

  // Push: every live node with excess sends it along residual edges to neighbours exactly one
  // level lower (heights A). The two ends of an edge never both push along it in one pass, so
  // edge residuals need no atomics; the receiver's excess does.
  LW_HOST_DEVICE void push(const cuda::ThreadIndex& t, Shared& sh) const {
    const int* a = heightA(sh);
    const int rx = sh.region[0] * kTileW, ry = sh.region[1] * kTileH;
    const int rw = (sh.region[2] - sh.region[0]) * kTileW, rh = (sh.region[3] - sh.region[1]) * kTileH;
    int* dir[4] = {r.left, r.right, r.up, r.down};
    int* opp[4] = {r.right, r.left, r.down, r.up};
    const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
    for (int n = t.local_id(); n < rw * rh; n += t.block_threads()) {
      const int x = rx + n % rw, y = ry + n / rw;
      if (x >= s.width || y >= s.height) continue;
      const int i = y * s.width1 + x;
      const int h = a[i];
      int e = loadShared(&r.excess[i]);
      if (e <= 0 || h >= kDeadHeight) continue;
      widen(sh.box, x, y);
      sh.work = 1;
      for (int d = 0; d < 4 && e > 0; ++d) {
        if (heightAt(a, s, x + dx[d], y + dy[d]) + 1 != h) continue;
        const int cap = dir[d][i];
        if (cap <= 0) continue;
        const int amount = cap < e ? cap : e;
        const int j = i + dx[d] + dy[d] * s.width1;
        dir[d][i] = cap - amount;
        opp[d][j] += amount;
        cuda::atomicAdd(&r.excess[j], amount);
        cuda::atomicAdd(&r.excess[i], -amount);
        widen(sh.box, x + dx[d], y + dy[d]);
        e -= amount;
      }
    }
  }

  // Relabel: a live node left with excess and no admissible edge rises to one above its lowest
  // residual neighbour (read from A, written to B, so no neighbour sees a half-done pass); above
  // graph_size no path to the sink can exist, so the node is dead.
  LW_HOST_DEVICE void relabel(const cuda::ThreadIndex& t, Shared& sh) const {
    const int* a = heightA(sh);
    int* b = heightB(sh);
    const int rx = sh.region[0] * kTileW, ry = sh.region[1] * kTileH;
    const int rw = (sh.region[2] - sh.region[0]) * kTileW, rh = (sh.region[3] - sh.region[1]) * kTileH;
    const int* dir[4] = {r.left, r.right, r.up, r.down};
    const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
    for (int n = t.local_id(); n < rw * rh; n += t.block_threads()) {
      const int x = rx + n % rw, y = ry + n / rw;
      const int i = y * s.width1 + x;
      const int h = a[i];
      int next = h;
      if (x < s.width && y < s.height && h < kDeadHeight && r.excess[i] > 0) {
        int lowest = kDeadHeight;
        bool admissible = false;
        for (int d = 0; d < 4; ++d) {
          if (dir[d][i] <= 0) continue;
          const int hn = heightAt(a, s, x + dx[d], y + dy[d]);
          if (hn + 1 == h) admissible = true;
          if (hn < lowest) lowest = hn;
        }
        if (!admissible) next = lowest >= kDeadHeight || lowest + 1 >= s.graph_size ? kDeadHeight : lowest + 1;
      }
      b[i] = next;
    }
  }

  LW_HOST_DEVICE void copyHeights(const cuda::ThreadIndex& t, const Shared& sh) const {
    int* a = heightA(sh);
    const int* b = heightB(sh);
    for (int i = t.local_id(); i < s.graph_size1; i += t.block_threads()) a[i] = b[i];
  }

  // The end of a pass: the next one, or the labelling once two checks in a row found no work.
  LW_HOST_DEVICE void endPass(Shared& sh) const {
    ++sh.counter;
    if (sh.passes >= pass_cap && sh.push_count > 0) {
      sh.converged = 0;
      startSearch(sh, kLabel, kDone);
      return;
    }
    if (sh.push_count > 0) {
      sh.mode = kPass;
    } else {
      startSearch(sh, kLabel, kDone);
    }
  }

  // After a pass: the check every iterations_per_check passes (moves the region to where the work
  // was), an exact rebuild every few passes, and the copy of the new heights where needed. Nodes
  // outside the region hold the same height in both buffers (copied whenever the region changes),
  // so skipping them changes nothing.
  LW_HOST_DEVICE void control(Shared& sh) const {
    if (sh.mode == kSearchStart || sh.mode == kSearchLevel) {
      if (sh.mode == kSearchLevel) {
        ++sh.level;
        sh.flip ^= 1;
        sh.count = sh.next;
        sh.next = 0;
      } else {
        sh.level = 0;
        sh.mode = kSearchLevel;
      }
      if (sh.count > 0) {
        ++sh.levels;
        return;
      }
      // The search is over.
      if (sh.search == kLabel) {
        const int levels = sh.levels > 0 ? sh.levels : 1;
        stats[kStatPasses] = sh.passes;
        stats[kStatRebuilds] = sh.rebuilds;
        stats[kStatLevels] = levels;
        stats[kStatConverged] = sh.converged;
        stats[kStatRestart] = max_bfs_count < levels + 1 ? 1 : 0;
        sh.mode = kDone;
        return;
      }
      ++sh.rebuilds;
      if (sh.after == kPass) {
        sh.mode = kPass;  // the start: both buffers were filled
      } else {
        sh.mode = kCopy;
      }
      return;
    }
    if (sh.mode == kCopy) {
      endPass(sh);
      return;
    }
    // kPass
    ++sh.passes;
    bool sync = false;
    if (sh.counter % iterations_per_check == 0) {
      const bool did = sh.work != 0;
      sh.push_count = did ? 2 : sh.push_count - 1;
      sh.work = 0;
      if (did) {
        const int nx0 = sh.box[0] / kTileW - 1 > 0 ? sh.box[0] / kTileW - 1 : 0;
        const int ny0 = sh.box[1] / kTileH - 1 > 0 ? sh.box[1] / kTileH - 1 : 0;
        const int nx1 = sh.box[2] / kTileW + 2 < blocks_x ? sh.box[2] / kTileW + 2 : blocks_x;
        const int ny1 = sh.box[3] / kTileH + 2 < blocks_y ? sh.box[3] / kTileH + 2 : blocks_y;
        sync = nx0 != sh.region[0] || ny0 != sh.region[1] || nx1 != sh.region[2] || ny1 != sh.region[3];
        sh.region[0] = nx0, sh.region[1] = ny0, sh.region[2] = nx1, sh.region[3] = ny1;
        sh.box[0] = sh.box[1] = kDeadHeight;
        sh.box[2] = sh.box[3] = -1;
      }
    }
    if (sh.passes % kRebuildEvery == 0 && sh.push_count > 0) {
      startSearch(sh, kRebuild, kCopy);  // into B, the next pass's A; then A <- B
      return;
    }
    if (sync) {
      sh.mode = kCopy;
      return;
    }
    endPass(sh);
  }

  LW_HOST_DEVICE void operator()(const cuda::ThreadIndex& t, Shared& sh, int phase) const {
    const int mode = sh.mode;
    if (phase == 0) {
      if (mode == kSearchStart) seed(t, sh);
      if (mode == kSearchLevel) expand(t, sh);
      if (mode == kPass) push(t, sh);
      if (mode == kCopy) copyHeights(t, sh);
    } else if (phase == 1) {
      if (mode == kPass) relabel(t, sh);
    } else if (t.local_id() == 0) {
      control(sh);
    }
  }
};

}  // namespace

// The block of the solve: 512 threads keep the registers each may use within every board's limit.
const dim3 kSolveBlock(32, 16);

void CudaGCGraph::cudaCutsStochastic(int iterationsPerCheck, int maxBfsCount, cuda::Stream& stream) {
  const Sizes s{graph_size, width, height, graph_size1, width1, height1};
  const Residuals r{d_left_weight, d_right_weight, d_down_weight, d_up_weight, d_excess_flow};
  KernelSolve k;
  k.r = r;
  k.height_r = d_graph_heightr;
  k.height_w = d_graph_heightw;
  k.frontier = d_frontier_;
  k.next_frontier = d_next_frontier_;
  k.stats = d_stats_;
  k.s = s;
  k.iterations_per_check = iterationsPerCheck;
  k.max_bfs_count = maxBfsCount;
  k.pass_cap = std::max(20000, 8 * (width + height));
  k.blocks_x = blocks_x;
  k.blocks_y = blocks_y;
  cuda::launchLooped(dim3(1), kSolveBlock, stream, k, "kernel_push_relabel_loop");
}

int CudaGCGraph::maxflow(GpuMat& labels, const GpuMat& mask1, const GpuMat& mask2, int iterationsPerCheck,
                         int maxBfsCount) {
  return maxflow(labels, mask1, mask2, iterationsPerCheck, maxBfsCount, cuda::Stream::Null());
}

int CudaGCGraph::maxflow(GpuMat& labels, const GpuMat& mask1, const GpuMat& mask2, int iterationsPerCheck,
                         int maxBfsCount, cuda::Stream& stream) {
  if (iterationsPerCheck < 1)
    throw std::invalid_argument("CudaGCGraph::maxflow expects iterationsPerCheck of at least 1.");
  if (!allocated_) throw std::logic_error("CudaGCGraph::maxflow needs a graph initialised with allocation.");
  (void)mask1;
  (void)mask2;
  stats_ = SolveStats();
  cudaCutsStochastic(iterationsPerCheck, maxBfsCount, stream);
  // Labels straight into the caller's image when it already has the window's size and type (every
  // frame after the first); the kernel leaves them alone when the search ran over its budget.
  const bool direct = labels.rows == height && labels.cols == width && labels.type() == CV_32S;
  GpuMat& out = direct ? labels : labels_scratch_;
  out.create(height, width, CV_32S);
  cudaCutsGetResult(out, stream);
  // The one read-back of the solve.
  cuda::memcpyAsync(h_stats_, d_stats_, sizeof(int) * kStatCount, cuda::MemcpyDeviceToHost, stream);
  if (!stream.isNull()) stream.waitForCompletion();
  LW_GPU_ASSERT(cuda::getLastError());
  stats_.passes = h_stats_[kStatPasses];
  stats_.globalRelabels = h_stats_[kStatRebuilds];
  stats_.bfsLevels = h_stats_[kStatLevels];
  stats_.converged = h_stats_[kStatConverged] != 0;
  counter = stats_.bfsLevels + 1;
  h_over = false;
  LOGD << "Graph cut on a " << width << "x" << height << " window: " << stats_.passes << " passes, "
       << stats_.globalRelabels << " height rebuilds, " << stats_.bfsLevels << " labelling levels";
  if (!stats_.converged) {
    LOGE << "Graph cut did not converge within " << std::max(20000, 8 * (width + height))
         << " push-relabel passes on a " << width << "x" << height
         << " window; the cut of this frame may not be minimal.";
  }
  if (h_stats_[kStatRestart] != 0) return 1;
  if (!direct) {
    labels.create(height, width, CV_32S);
    out.copyTo(labels, stream);
  }
  return 0;
}

}  // namespace lumaweave
