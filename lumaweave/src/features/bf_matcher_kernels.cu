// Brute-force k-nearest-neighbour search (k <= 2) under the L2 norm. A block of 64 threads owns
// 64 queries, staged once in shared memory; the train set streams through shared memory a tile
// of 16 rows at a time. Both are loaded with consecutive threads on consecutive words, so every
// global read is coalesced and each train row is read from global memory once per block, not
// once per query. In the distance loop all threads read the same train word (a broadcast) and
// their own query row, padded by one word so the rows fall in different banks.
#include <cmath>

#include "cuda/launch.cuh"
#include "features/bf_matcher_kernels.hpp"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

constexpr int kQueries = 64;      // per block, one thread each
constexpr int kTile = 16;         // train rows per round
constexpr int kMaxDim = kKnnMaxDescriptor;
constexpr int kQueryStride = kMaxDim + 1;
// 41.3 KB of shared memory: below the 48 KB every board gives a block.

struct KnnL2Kernel {
  struct Shared {
    float query[kQueries * kQueryStride];
    float train[kTile * kMaxDim];
    float best1[kQueries], best2[kQueries];
    int idx1[kQueries], idx2[kQueries];
    int base;  // first train row of the tile in shared memory
  };
  static constexpr int kPhases = 3;  // load a tile, compare with it, advance

  cv::cuda::PtrStepSz<float> query;  // rows: queries, cols: descriptor length (<= kMaxDim)
  cv::cuda::PtrStepSz<float> train;
  cv::cuda::PtrStep<unsigned char> mask;
  bool masked;
  int k;
  mutable cv::cuda::PtrStep<int> out;  // row 0: indices, row 1: distance bits; k per query

  LW_HOST_DEVICE int firstQuery(const ThreadIndex& t) const { return int(t.block.x) * kQueries; }
  LW_HOST_DEVICE int queriesHere(const ThreadIndex& t) const {
    const int left = query.rows - firstQuery(t);
    return left < kQueries ? left : kQueries;
  }

  LW_HOST_DEVICE void start(const ThreadIndex& t, Shared& sh) const {
    const int tid = int(t.thread.x), dim = query.cols, n = queriesHere(t);
    for (int f = tid; f < n * dim; f += kQueries) {
      const int r = f / dim, c = f - r * dim;
      sh.query[r * kQueryStride + c] = query.ptr(firstQuery(t) + r)[c];
    }
    sh.best1[tid] = sh.best2[tid] = 3.4e38f;
    sh.idx1[tid] = sh.idx2[tid] = -1;
    if (tid == 0) sh.base = 0;
  }

  LW_HOST_DEVICE bool more(const Shared& sh) const { return sh.base < train.rows; }

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int tid = int(t.thread.x), dim = query.cols;
    const int rows = train.rows - sh.base < kTile ? train.rows - sh.base : kTile;
    if (phase == 0) {
      for (int f = tid; f < rows * dim; f += kQueries) {
        const int r = f / dim, c = f - r * dim;
        sh.train[f] = train.ptr(sh.base + r)[c];
      }
      return;
    }
    if (phase == 2) {
      if (tid == 0) sh.base += kTile;
      return;
    }
    if (tid >= queriesHere(t)) return;
    const int q = firstQuery(t) + tid;
    const float* qp = sh.query + tid * kQueryStride;
    float best1 = sh.best1[tid], best2 = sh.best2[tid];
    int idx1 = sh.idx1[tid], idx2 = sh.idx2[tid];
    for (int r = 0; r < rows; ++r) {
      const int i = sh.base + r;
      if (masked && !mask(q, i)) continue;
      const float* tp = sh.train + r * dim;
      // Four partial sums: independent chains the compiler can keep in flight.
      float s0 = 0.f, s1 = 0.f, s2 = 0.f, s3 = 0.f;
      int j = 0;
      for (; j + 3 < dim; j += 4) {
        const float d0 = qp[j] - tp[j], d1 = qp[j + 1] - tp[j + 1], d2 = qp[j + 2] - tp[j + 2],
                    d3 = qp[j + 3] - tp[j + 3];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
      }
      for (; j < dim; ++j) {
        const float d = qp[j] - tp[j];
        s0 += d * d;
      }
      const float dist = (s0 + s1) + (s2 + s3);
      if (dist < best1) {  // strict: on a tie the lower train index stays first
        best2 = best1;
        idx2 = idx1;
        best1 = dist;
        idx1 = i;
      } else if (dist < best2) {
        best2 = dist;
        idx2 = i;
      }
    }
    sh.best1[tid] = best1;
    sh.best2[tid] = best2;
    sh.idx1[tid] = idx1;
    sh.idx2[tid] = idx2;
    if (sh.base + kTile < train.rows) return;  // not the last tile yet
    int* indices = out.ptr(0) + q * k;
    float* distances = reinterpret_cast<float*>(out.ptr(1)) + q * k;
    indices[0] = idx1;
    distances[0] = idx1 >= 0 ? sqrtf(best1) : 0.f;
    if (k > 1) {
      indices[1] = idx2;
      distances[1] = idx2 >= 0 ? sqrtf(best2) : 0.f;
    }
  }
};

}  // namespace

void knnMatchL2(const GpuMat& query, const GpuMat& train, const GpuMat& mask, int k, GpuMat& matches,
                Stream& stream) {
  KnnL2Kernel kernel{query, train, cv::cuda::PtrStep<unsigned char>(mask.data, mask.step), !mask.empty(), k,
                     matches};
  launchLooped(dim3(unsigned(divCeil(query.rows, kQueries))), dim3(kQueries), stream, kernel, "knnMatchL2");
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
