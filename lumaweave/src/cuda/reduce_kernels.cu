// Reductions (sum, count, min/max) and the integral image. A reduction block of 32x8 threads
// covers a 128x64-pixel tile: coalesced row reads, a shared-memory tree, then one partial per
// block; a single-block pass (or one atomic per block) combines the partials.
#include <cmath>
#include <deque>

#include <opencv2/core.hpp>

#include "cuda/arithm_kernels.hpp"
#include "cuda/atomics.cuh"
#include "cuda/backend.hpp"
#include "cuda/launch.cuh"

namespace lumaweave {
namespace cuda {
namespace kernels {

namespace {

using cv::cuda::PtrStep;
using cv::cuda::PtrStepSz;

constexpr int kThreads = 256;  // per reduction block
constexpr int kTreeSteps = 8;  // log2(kThreads)
// A tile of 8192 pixels keeps per-block int sums of 16-bit data (4 channels) below 2^31.
constexpr int kTileW = 128, kTileH = 64;

const dim3 kReduceBlock(32, 8);

dim3 tilesFor(int cols, int rows) { return dim3(unsigned(divCeil(cols, kTileW)), unsigned(divCeil(rows, kTileH))); }

template <typename T> PtrStepSz<T> pixels(const GpuMat& m) {
  return PtrStepSz<T>(m.rows, m.cols, reinterpret_cast<T*>(m.data), m.step);
}

PtrStep<unsigned char> maskView(const GpuMat* mask) {
  return mask ? PtrStep<unsigned char>(mask->data, mask->step) : PtrStep<unsigned char>();
}

// Per-block partials live in a buffer kept per stream: work on one stream runs in order, so the
// next reduction there may reuse it at once, while freeing it would wait for the whole device.
unsigned char* partialBuffer(Stream& stream, std::size_t bytes) {
  struct Entry {
    void* stream;
    GpuMat buffer;
  };
  thread_local std::deque<Entry> cache;
  void* const key = stream.cudaPtr();
  for (Entry& e : cache) {
    if (e.stream != key) continue;
    if (std::size_t(e.buffer.cols) < bytes) e.buffer.create(1, int(bytes), CV_8UC1);
    return e.buffer.data;
  }
  cache.push_back(Entry{key, GpuMat(1, int(bytes), CV_8UC1)});
  if (cache.size() > 8) cache.pop_front();
  return cache.back().buffer.data;
}

// The pixel range of a block's tile.
struct Tile {
  int x0, x1, y0, y1;
  LW_HOST_DEVICE Tile(const ThreadIndex& t, int cols, int rows) {
    const int tx = int(t.block.x) * kTileW, ty = int(t.block.y) * kTileH;
    x0 = tx + int(t.thread.x);
    y0 = ty + int(t.thread.y);
    x1 = tx + kTileW < cols ? tx + kTileW : cols;
    y1 = ty + kTileH < rows ? ty + kTileH : rows;
  }
};

LW_HOST_DEVICE inline int blockId(const ThreadIndex& t) { return int(t.block.y * t.grid_dim.x + t.block.x); }

struct Plus {
  template <typename T> LW_HOST_DEVICE T operator()(T a, T b) const { return a + b; }
};
struct Min {
  template <typename T> LW_HOST_DEVICE T operator()(T a, T b) const { return b < a ? b : a; }
};
struct Max {
  template <typename T> LW_HOST_DEVICE T operator()(T a, T b) const { return b > a ? b : a; }
};

// Tree phase 1..kTreeSteps over kThreads values: the live half folds in the other half.
template <typename T, class F> LW_HOST_DEVICE inline void treeStep(T* v, int tid, int phase, F f) {
  const int half = kThreads >> phase;
  if (tid < half) v[tid] = f(v[tid], v[tid + half]);
}

// ------------------------------------------------------------------------------ sum
// A: per-thread and per-block accumulator; P: the stored partial. Integer sums stay integers
// to the end (exact, and no double arithmetic on the device); float sums finish in double.
template <typename E> struct SumTypes {
  typedef int A;
  typedef int P;
};
template <> struct SumTypes<int> {
  typedef long long A;
  typedef long long P;
};
template <> struct SumTypes<float> {
  typedef float A;
  typedef float P;
};
template <typename P> struct FinishType { typedef long long type; };
template <> struct FinishType<float> { typedef double type; };

// The bits of the double nearest to v (ties to even), from integer operations alone.
LW_HOST_DEVICE inline unsigned long long doubleBits(long long v) {
  if (v == 0) return 0;
  const unsigned long long sign = v < 0 ? 1ull << 63 : 0;
  unsigned long long m = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
  int e = 63;
  while (!(m >> e)) --e;  // the leading bit
  if (e <= 52) {
    m <<= 52 - e;
  } else {
    const int shift = e - 52;
    const unsigned long long rest = m & ((1ull << shift) - 1), half = 1ull << (shift - 1);
    m >>= shift;
    if (rest > half || (rest == half && (m & 1))) {
      if (++m >> 53) {
        m >>= 1;
        ++e;
      }
    }
  }
  return sign | ((unsigned long long)(e + 1023) << 52) | (m & ((1ull << 52) - 1));
}

template <typename T> struct StoreSum;
template <> struct StoreSum<long long> {
  LW_HOST_DEVICE static void to(double* out, long long v) {
    const unsigned long long bits = doubleBits(v);
    ::memcpy(out, &bits, sizeof(bits));
  }
};
template <> struct StoreSum<double> {
  LW_HOST_DEVICE static void to(double* out, double v) { *out = v; }
};

template <typename E, int CN> struct SumKernel {
  typedef typename SumTypes<E>::A A;
  typedef typename SumTypes<E>::P P;
  struct Shared {
    A v[CN][kThreads];
  };
  static constexpr int kPhases = 1 + kTreeSteps;

  PtrStepSz<E> src;
  PtrStep<unsigned char> mask;
  bool masked;
  P* partial;  // CN per block

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int tid = t.local_id();
    if (phase == 0) {
      A acc[CN];
      for (int c = 0; c < CN; ++c) acc[c] = A(0);
      const Tile tile(t, src.cols, src.rows);
      for (int y = tile.y0; y < tile.y1; y += 8) {
        const E* row = src.ptr(y);
        for (int x = tile.x0; x < tile.x1; x += 32) {
          if (masked && !mask(y, x)) continue;
          for (int c = 0; c < CN; ++c) acc[c] += A(row[x * CN + c]);
        }
      }
      for (int c = 0; c < CN; ++c) sh.v[c][tid] = acc[c];
      return;
    }
    for (int c = 0; c < CN; ++c) treeStep(sh.v[c], tid, phase, Plus());
    if (phase == kTreeSteps && tid == 0)
      for (int c = 0; c < CN; ++c) partial[blockId(t) * CN + c] = P(sh.v[c][0]);
  }
};

// One block adds the partials.
template <typename P, int CN> struct SumFinishKernel {
  typedef typename FinishType<P>::type F;
  struct Shared {
    F v[CN][kThreads];
  };
  static constexpr int kPhases = 1 + kTreeSteps;

  const P* partial;
  int count;
  double* out;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int tid = t.local_id();
    if (phase == 0) {
      F acc[CN];
      for (int c = 0; c < CN; ++c) acc[c] = F(0);
      for (int i = tid; i < count; i += kThreads)
        for (int c = 0; c < CN; ++c) acc[c] += F(partial[i * CN + c]);
      for (int c = 0; c < CN; ++c) sh.v[c][tid] = acc[c];
      return;
    }
    for (int c = 0; c < CN; ++c) treeStep(sh.v[c], tid, phase, Plus());
    if (phase == kTreeSteps && tid == 0)
      for (int c = 0; c < CN; ++c) StoreSum<F>::to(out + c, sh.v[c][0]);
  }
};

template <typename E, int CN> void sumAs(const GpuMat& src, GpuMat& dst, const GpuMat* mask, Stream& stream) {
  typedef SumTypes<E> Types;
  typedef typename Types::P P;
  const dim3 grid = tilesFor(src.cols, src.rows);
  const int blocks = int(grid.x * grid.y);
  P* partial = reinterpret_cast<P*>(partialBuffer(stream, sizeof(P) * blocks * CN));
  const SumKernel<E, CN> k{pixels<E>(src), maskView(mask), mask != nullptr, partial};
  launchPhased(grid, kReduceBlock, stream, k, "sum");
  const SumFinishKernel<P, CN> f{partial, blocks, reinterpret_cast<double*>(dst.data)};
  launchPhased(dim3(1), dim3(kThreads), stream, f, "sumFinish");
}

template <typename E> void sumOf(const GpuMat& src, GpuMat& dst, const GpuMat* mask, Stream& stream) {
  switch (src.channels()) {
    case 1: return sumAs<E, 1>(src, dst, mask, stream);
    case 2: return sumAs<E, 2>(src, dst, mask, stream);
    case 3: return sumAs<E, 3>(src, dst, mask, stream);
    case 4: return sumAs<E, 4>(src, dst, mask, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "sum: 1 to 4 channels");
  }
}

// ------------------------------------------------------------------------------ countNonZero
template <typename E> struct CountNonZeroKernel {
  struct Shared {
    int v[kThreads];
  };
  static constexpr int kPhases = 1 + kTreeSteps;

  PtrStepSz<E> src;
  int* out;  // zeroed before the launch

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int tid = t.local_id();
    if (phase == 0) {
      int n = 0;
      const Tile tile(t, src.cols, src.rows);
      for (int y = tile.y0; y < tile.y1; y += 8) {
        const E* row = src.ptr(y);
        for (int x = tile.x0; x < tile.x1; x += 32) n += row[x] != E(0) ? 1 : 0;
      }
      sh.v[tid] = n;
      return;
    }
    treeStep(sh.v, tid, phase, Plus());
    if (phase == kTreeSteps && tid == 0) atomicAdd(out, sh.v[0]);
  }
};

template <typename E> void countAs(const GpuMat& src, GpuMat& dst, Stream& stream) {
  detail::set2D(dst.data, dst.step, 0, sizeof(int), 1, stream);
  const CountNonZeroKernel<E> k{pixels<E>(src), reinterpret_cast<int*>(dst.data)};
  launchPhased(tilesFor(src.cols, src.rows), kReduceBlock, stream, k, "countNonZero");
}

// ------------------------------------------------------------------------------ min / max
// Start values no element beats; a block without selected pixels keeps min > max.
template <typename E> struct Bounds;
template <> struct Bounds<unsigned char> {
  LW_HOST_DEVICE static unsigned char lowest() { return 0; }
  LW_HOST_DEVICE static unsigned char highest() { return 255; }
};
template <> struct Bounds<short> {
  LW_HOST_DEVICE static short lowest() { return -32768; }
  LW_HOST_DEVICE static short highest() { return 32767; }
};
template <> struct Bounds<int> {
  LW_HOST_DEVICE static int lowest() { return -2147483647 - 1; }
  LW_HOST_DEVICE static int highest() { return 2147483647; }
};
template <> struct Bounds<float> {
  LW_HOST_DEVICE static float lowest() { return -HUGE_VALF; }
  LW_HOST_DEVICE static float highest() { return HUGE_VALF; }
};

template <typename E> struct MinMaxKernel {
  struct Shared {
    E lo[kThreads];
    E hi[kThreads];
  };
  static constexpr int kPhases = 1 + kTreeSteps;

  PtrStepSz<E> src;
  PtrStep<unsigned char> mask;
  bool masked;
  E* partial;  // min, max per block

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int tid = t.local_id();
    if (phase == 0) {
      E lo = Bounds<E>::highest(), hi = Bounds<E>::lowest();
      const Tile tile(t, src.cols, src.rows);
      for (int y = tile.y0; y < tile.y1; y += 8) {
        const E* row = src.ptr(y);
        for (int x = tile.x0; x < tile.x1; x += 32) {
          if (masked && !mask(y, x)) continue;
          lo = Min()(lo, row[x]);
          hi = Max()(hi, row[x]);
        }
      }
      sh.lo[tid] = lo;
      sh.hi[tid] = hi;
      return;
    }
    treeStep(sh.lo, tid, phase, Min());
    treeStep(sh.hi, tid, phase, Max());
    if (phase == kTreeSteps && tid == 0) {
      partial[2 * blockId(t)] = sh.lo[0];
      partial[2 * blockId(t) + 1] = sh.hi[0];
    }
  }
};

template <typename E> struct MinMaxFinishKernel {
  struct Shared {
    E lo[kThreads];
    E hi[kThreads];
  };
  static constexpr int kPhases = 1 + kTreeSteps;

  const E* partial;
  int count;
  double* out;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int tid = t.local_id();
    if (phase == 0) {
      E lo = Bounds<E>::highest(), hi = Bounds<E>::lowest();
      for (int i = tid; i < count; i += kThreads) {
        lo = Min()(lo, partial[2 * i]);
        hi = Max()(hi, partial[2 * i + 1]);
      }
      sh.lo[tid] = lo;
      sh.hi[tid] = hi;
      return;
    }
    treeStep(sh.lo, tid, phase, Min());
    treeStep(sh.hi, tid, phase, Max());
    if (phase == kTreeSteps && tid == 0) {
      const bool none = sh.lo[0] > sh.hi[0];  // nothing selected: 0 and 0, as OpenCV
      out[0] = none ? 0.0 : double(sh.lo[0]);
      out[1] = none ? 0.0 : double(sh.hi[0]);
    }
  }
};

template <typename E> void minMaxAs(const GpuMat& src, GpuMat& dst, const GpuMat* mask, Stream& stream) {
  const dim3 grid = tilesFor(src.cols, src.rows);
  const int blocks = int(grid.x * grid.y);
  E* partial = reinterpret_cast<E*>(partialBuffer(stream, sizeof(E) * 2 * blocks));
  const MinMaxKernel<E> k{pixels<E>(src), maskView(mask), mask != nullptr, partial};
  launchPhased(grid, kReduceBlock, stream, k, "minMax");
  const MinMaxFinishKernel<E> f{partial, blocks, reinterpret_cast<double*>(dst.data)};
  launchPhased(dim3(1), dim3(kThreads), stream, f, "minMaxFinish");
}

// ------------------------------------------------------------------------------ integral
// Row pass: one block per row; each thread owns a run of consecutive pixels. Run totals are
// scanned in shared memory (Hillis-Steele, two buffers so no phase reads what it writes), then
// every thread writes its run's prefix sums. Unsigned sums wrap as OpenCV's int sums do.
struct IntegralRowKernel {
  struct Shared {
    unsigned v[2][kThreads];
  };
  static constexpr int kPhases = 2 + kTreeSteps;

  PtrStepSz<unsigned char> src;
  mutable PtrStep<int> sum;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int y = int(t.block.x), tid = int(t.thread.x);
    const int run = divCeil(src.cols, kThreads);
    const int x0 = tid * run < src.cols ? tid * run : src.cols;
    const int x1 = x0 + run < src.cols ? x0 + run : src.cols;
    const unsigned char* row = src.ptr(y);
    if (phase == 0) {
      unsigned s = 0;
      for (int x = x0; x < x1; ++x) s += row[x];
      sh.v[0][tid] = s;
      return;
    }
    if (phase <= kTreeSteps) {
      const int d = 1 << (phase - 1);
      const unsigned* in = sh.v[(phase - 1) & 1];
      sh.v[phase & 1][tid] = in[tid] + (tid >= d ? in[tid - d] : 0u);
      return;
    }
    unsigned s = tid > 0 ? sh.v[kTreeSteps & 1][tid - 1] : 0u;
    int* out = sum.ptr(y + 1);
    if (tid == 0) out[0] = 0;
    for (int x = x0; x < x1; ++x) {
      s += row[x];
      out[x + 1] = int(s);
    }
  }
};

// Column pass: a block covers 32 columns, its 16 thread rows each own a run of rows. Each thread
// totals its run, adds the totals of the runs above it (read from shared memory) and writes its
// prefix sums. Warps read 32 neighbouring words of a row at a time, and a 1080-row image keeps
// 16 times more threads busy than one walker per column. Unsigned sums wrap, so the result is
// the same in any order of addition.
constexpr int kColumnBlockW = 32, kColumnRuns = 16;

struct IntegralColumnKernel {
  struct Shared {
    unsigned total[kColumnRuns][kColumnBlockW];
  };
  static constexpr int kPhases = 2;

  mutable PtrStepSz<int> sum;

  LW_HOST_DEVICE void operator()(const ThreadIndex& t, Shared& sh, int phase) const {
    const int x = t.global_x(), run = int(t.thread.y), lane = int(t.thread.x);
    const int rows = sum.rows - 1;  // row 0 stays zero
    const int len = divCeil(rows, kColumnRuns);
    const int y0 = 1 + (run * len < rows ? run * len : rows);
    const int y1 = 1 + (run * len + len < rows ? run * len + len : rows);
    const bool inside = x < sum.cols;
    if (phase == 0) {
      unsigned s = 0;
      if (inside) {
        if (run == 0) sum.ptr(0)[x] = 0;
        for (int y = y0; y < y1; ++y) s += unsigned(sum.ptr(y)[x]);
      }
      sh.total[run][lane] = s;
      return;
    }
    if (!inside) return;
    unsigned s = 0;
    for (int r = 0; r < run; ++r) s += sh.total[r][lane];
    for (int y = y0; y < y1; ++y) {
      s += unsigned(sum.ptr(y)[x]);
      sum.ptr(y)[x] = int(s);
    }
  }
};

}  // namespace

void calcSum(const GpuMat& src, GpuMat& dst, const GpuMat* mask, Stream& stream) {
  switch (src.depth()) {
    case CV_8U: return sumOf<unsigned char>(src, dst, mask, stream);
    case CV_16S: return sumOf<short>(src, dst, mask, stream);
    case CV_32S: return sumOf<int>(src, dst, mask, stream);
    case CV_32F: return sumOf<float>(src, dst, mask, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "sum: unsupported depth");
  }
}

void countNonZero(const GpuMat& src, GpuMat& dst, Stream& stream) {
  switch (src.depth()) {
    case CV_8U: return countAs<unsigned char>(src, dst, stream);
    case CV_16S: return countAs<short>(src, dst, stream);
    case CV_32S: return countAs<int>(src, dst, stream);
    case CV_32F: return countAs<float>(src, dst, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "countNonZero: unsupported depth");
  }
}

void findMinMax(const GpuMat& src, GpuMat& dst, const GpuMat* mask, Stream& stream) {
  switch (src.depth()) {
    case CV_8U: return minMaxAs<unsigned char>(src, dst, mask, stream);
    case CV_16S: return minMaxAs<short>(src, dst, mask, stream);
    case CV_32S: return minMaxAs<int>(src, dst, mask, stream);
    case CV_32F: return minMaxAs<float>(src, dst, mask, stream);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "minMax: unsupported depth");
  }
}

void integral(const GpuMat& src, GpuMat& sum, Stream& stream) {
  const IntegralRowKernel rows{pixels<unsigned char>(src), PtrStep<int>(reinterpret_cast<int*>(sum.data), sum.step)};
  launchPhased(dim3(unsigned(src.rows)), dim3(kThreads), stream, rows, "integralRows");
  const IntegralColumnKernel cols{pixels<int>(sum)};
  launchPhased(dim3(unsigned(divCeil(sum.cols, kColumnBlockW))), dim3(kColumnBlockW, kColumnRuns), stream, cols,
               "integralColumns");
}

}  // namespace kernels
}  // namespace cuda
}  // namespace lumaweave
