// The portable kernel launcher on the CPU: per-thread kernels, phased block kernels, and the
// guards that make a kernel that is wrong on a GPU fail here too.
#include <algorithm>
#include <numeric>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cuda/atomics.cuh"
#include "cuda/launch.cuh"
#include "lumaweave/cuda.hpp"
#include "support/scene.hpp"

namespace lc = lumaweave::cuda;

namespace {

// Writes each in-range pixel a unique value y * 1000 + x + 1; the +1 keeps pixel (0,0) non-zero,
// so an unvisited pixel, still 0, is caught.
struct IndexKernel {
  // Mutable because operator() is const but writes through this pointer.
  mutable cv::cuda::PtrStepSz<int> out;
  void operator()(const lc::ThreadIndex& t) const {
    const int x = t.global_x(), y = t.global_y();
    if (x >= out.cols || y >= out.rows) return;
    out(y, x) += y * 1000 + x + 1;  // += catches a pixel visited twice
  }
};

// Reverses each block's 64 values through shared memory: phase 1 reads what other threads
// wrote in phase 0, which only holds if the launcher runs phase 0 for the whole block first.
struct ReverseAndSumKernel {
  struct Shared {
    int v[64];
    int partial[64];
  };
  // Eight phases: 0 loads, 1 reverses and copies into partial, 2 to 7 halve the reduction stride
  // from 32 down to 1.
  static constexpr int kPhases = 8;
  const int* in;
  int* reversed;
  int* sums;
  int n;

  void operator()(const lc::ThreadIndex& t, Shared& s, int phase) const {
    const int i = t.thread.x, g = t.global_x();
    switch (phase) {
      case 0:
        // Threads past n store 0, so a partial block's sum counts only the real values.
        s.v[i] = g < n ? in[g] : 0;
        break;
      case 1: {
        // Global index of the mirrored element; in block 3 (base 192), thread 0 mirrors 255, which
        // is past n = 200, so its output slot is skipped.
        const int src = int(t.block.x * 64) + 63 - i;
        if (g < n && src < n) reversed[g] = s.v[63 - i];
        s.partial[i] = s.v[i];
        break;
      }
      default: {  // tree reduction, one halving per phase (32, 16, ..., 1)
        // Phase 2 gives 64 >> 1 = 32 and phase 7 gives 1, so after phase 7 partial[0] holds the
        // block's whole sum.
        const int stride = 64 >> (phase - 1);
        if (i < stride) s.partial[i] += s.partial[i + stride];
        // Only thread 0 writes the block's sum, and only after the last halving.
        if (phase == kPhases - 1 && i == 0) sums[t.block.x] = s.partial[0];
      }
    }
  }
};

}  // namespace

TEST(Launcher, PerThreadKernelCoversARaggedGridOnce) {
  lc::GpuMat out(cv::Size(70, 19), CV_32SC1, cv::Scalar::all(0));  // 70x19: partial blocks both ways
  // A grid of divCeil(70,32) = 3 by divCeil(19,8) = 3 blocks gives 96x24 threads for 70x19 pixels;
  // the kernel drops the rest.
  lc::launch(dim3(lc::divCeil(70, 32), lc::divCeil(19, 8)), dim3(32, 8), lc::Stream::Null(),
             IndexKernel{cv::cuda::PtrStepSz<int>(out)});
  cv::Mat m;
  out.download(m);
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 70; ++x) ASSERT_EQ(m.at<int>(y, x), y * 1000 + x + 1) << x << "," << y;
}

TEST(Launcher, PhasedKernelHasBarrierSemantics) {
  const int n = 200;  // four blocks of 64, the last one partial
  std::vector<int> in(n), reversed(n, -1), sums(4, -1);
  std::iota(in.begin(), in.end(), 1);
  lc::launchPhased(dim3(4), dim3(64), lc::Stream::Null(),
                   ReverseAndSumKernel{in.data(), reversed.data(), sums.data(), n});
  // Only the three full blocks are checked for reversal; block 3 is checked for its sum alone.
  for (int b = 0; b < 3; ++b) {
    for (int i = 0; i < 64; ++i) ASSERT_EQ(reversed[b * 64 + i], in[b * 64 + 63 - i]);
    EXPECT_EQ(sums[b], std::accumulate(in.begin() + b * 64, in.begin() + b * 64 + 64, 0));
  }
  // The partial block holds 193 to 200, whose sum 1572 the zero padding must not change.
  EXPECT_EQ(sums[3], std::accumulate(in.begin() + 192, in.end(), 0));
}

// ------------------------------------------------------------------------------ guards
// Each of these kernels is wrong on a GPU; the CPU launcher must make it fail here too.
namespace {

// Forgets to clear its accumulator: reads garbage on a device, and poison here.
struct UninitialisedSumKernel {
  // Thread 0 sums its block's inputs into total; unless clear_first is set, total starts from
  // whatever shared memory held before phase 0.
  struct Shared {
    int total;
  };
  static constexpr int kPhases = 2;
  const int* in;
  int* out;
  bool clear_first;
  void operator()(const lc::ThreadIndex& t, Shared& s, int phase) const {
    if (phase == 0 && clear_first && t.thread.x == 0) s.total = 0;
    if (phase == 1 && t.thread.x == 0) {
      for (int i = 0; i < int(t.block_dim.x); ++i) s.total += in[t.block.x * t.block_dim.x + i];
      out[t.block.x] = s.total;
    }
  }
};

// Reads a neighbour's slot in the phase that writes it: a race between threads of one phase.
struct NeighbourRaceKernel {
  struct Shared {
    int v[64];
  };
  static constexpr int kPhases = 2;
  int* out;
  void operator()(const lc::ThreadIndex& t, Shared& s, int phase) const {
    const int i = t.thread.x;
    // Phase 0 sets every slot to 1; in phase 1 each thread reads its left neighbour's slot, which
    // that neighbour may already have overwritten in the same phase.
    if (phase == 0) s.v[i] = 1;
    if (phase == 1) {
      s.v[i] = i == 0 ? s.v[0] : s.v[i - 1] + 1;  // in thread order this is a prefix count
      out[i] = s.v[i];
    }
  }
};

// Does nothing, so only the launch shape decides whether launchError reports an error.
struct NoopKernel {
  void operator()(const lc::ThreadIndex&) const {}
};
struct BigSharedKernel {
  struct Shared {
    // 64 * 200 floats of 4 bytes each: 51200 bytes, above the 49152-byte limit.
    float tile[64 * 200];  // 51200 bytes
  };
  static constexpr int kPhases = 1;
  void operator()(const lc::ThreadIndex&, Shared&, int) const {}
};

// Returns the launcher's error text, or an empty string when the launch is accepted.
std::string launchError(dim3 grid, dim3 block, bool big_shared = false) {
  try {
    if (big_shared)
      lc::launchPhased(grid, block, lc::Stream::Null(), BigSharedKernel{}, "big_shared");
    else
      lc::launch(grid, block, lc::Stream::Null(), NoopKernel{}, "noop");
  } catch (const cv::Exception& e) {
    return e.err;
  }
  return "";
}

// Each in-range thread applies every atomic once to its pixel value, so the totals can be checked
// exactly against a serial count.
struct AtomicsKernel {
  const unsigned char* in;
  int n;
  int* histogram;  // 256 bins
  float* fsum;
  int* minmax;  // [min, max]
  int* bits;
  int* exchanged;
  int* cas_winners;
  void operator()(const lc::ThreadIndex& t) const {
    const int i = t.global_x();
    if (i >= n) return;
    const int v = in[i];
    lc::atomicAdd(&histogram[v], 1);
    lc::atomicAdd(fsum, 1.0f);
    lc::atomicMin(&minmax[0], v);
    lc::atomicMax(&minmax[1], v);
    // Bit v & 31 is set, e.g. v = 200 sets bit 8.
    lc::atomicOr(bits, 1 << (v & 31));
    // Which thread's value ends up here depends on the order of the threads, so only a
    // non-negative value is checked.
    lc::atomicExch(exchanged, v);
    // Only the first thread to swap a bin from 0 wins, so slot 256 ends up counting the distinct
    // pixel values.
    if (lc::atomicCAS(&cas_winners[v], 0, i + 1) == 0) lc::atomicAdd(&cas_winners[256], 1);
  }
};

// Saves the launcher's shuffle setting, applies a new one, and restores the old one at scope exit,
// even when an assertion fails.
class ShuffleGuard {
 public:
  explicit ShuffleGuard(bool on) : _was(lc::detail::shuffleThreads()) { lc::detail::setShuffleThreads(on); }
  ~ShuffleGuard() { lc::detail::setShuffleThreads(_was); }

 private:
  bool _was;
};

}  // namespace

TEST(LauncherGuards, PoisonedSharedMemoryExposesAMissingInitialisation) {
  std::vector<int> in(4 * 32);
  std::iota(in.begin(), in.end(), 0);
  std::vector<int> expected(4);
  for (int b = 0; b < 4; ++b) expected[b] = std::accumulate(in.begin() + b * 32, in.begin() + b * 32 + 32, 0);
  std::vector<int> out(4, 0);
  lc::launchPhased(dim3(4), dim3(32), lc::Stream::Null(), UninitialisedSumKernel{in.data(), out.data(), false});
  // Without clearing, the test expects every block's sum to differ from the true one, because the
  // accumulator starts from poisoned memory.
  for (int b = 0; b < 4; ++b) EXPECT_NE(out[b], expected[b]) << "block " << b << " read zeroed shared memory";
  lc::launchPhased(dim3(4), dim3(32), lc::Stream::Null(), UninitialisedSumKernel{in.data(), out.data(), true});
  EXPECT_EQ(out, expected);
}

TEST(LauncherGuards, ShuffledThreadOrderExposesAnIntraPhaseRace) {
  std::vector<int> in_order(64), out(64);
  {
    // The scope restores the previous setting before the shuffled launch below.
    ShuffleGuard guard(false);
    lc::launchPhased(dim3(1), dim3(64), lc::Stream::Null(), NeighbourRaceKernel{in_order.data()});
  }
  // In thread order each thread reads its neighbour's already-updated slot, so the output is 1, 2,
  // ..., 64.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(in_order[i], i + 1);  // the race hides in thread order
  ShuffleGuard guard(true);
  lc::launchPhased(dim3(1), dim3(64), lc::Stream::Null(), NeighbourRaceKernel{out.data()});
  // With shuffled threads some reads see the old 1, so the output must differ from the in-order
  // one.
  EXPECT_NE(out, in_order);
}

TEST(LauncherGuards, RefusesShapesADeviceRefusesNamingTheLimit) {
  struct Case {
    dim3 grid, block;
    bool big_shared;
    const char* text;
  };
  // Over each limit in turn: 2048 threads, 32 * 33 = 1056 threads, a z extent of 65, a grid y of
  // 65536, a grid z of 70000, a zero extent, and 51200 bytes of shared memory.
  const Case cases[] = {
      {dim3(1), dim3(2048), false, "2048 threads per block exceed the device limit of 1024"},
      {dim3(1), dim3(32, 33), false, "1056 threads per block exceed the device limit of 1024"},
      {dim3(1), dim3(1, 1, 65), false, "block 1x1x65 exceeds the device limit of 1024x1024x64"},
      {dim3(1, 65536), dim3(32), false, "grid 1x65536x1 exceeds the device limit of 2147483647x65535x65535"},
      {dim3(1, 1, 70000), dim3(32), false, "grid 1x1x70000 exceeds"},
      {dim3(0, 1), dim3(32), false, "empty grid or block"},
      {dim3(1), dim3(64), true, "51200 bytes of static shared memory exceed the device limit of 49152"},
  };
  for (const Case& c : cases) {
    const std::string err = launchError(c.grid, c.block, c.big_shared);
    EXPECT_NE(err.find(c.text), std::string::npos) << "got: '" << err << "'";
    EXPECT_NE(err.find("launch of kernel '"), std::string::npos) << err;
  }
  // Grid y of 65535 with 32 * 32 = 1024 threads sits exactly at the limits and is accepted.
  EXPECT_EQ(launchError(dim3(1, 65535), dim3(32, 32)), "");  // the limits themselves are fine
}

TEST(LauncherGuards, AtomicsStayExactWhenBlocksRunInParallel) {
  const cv::Mat img = lwtest::sceneImage(cv::Size(640, 480));
  cv::Mat gray;
  cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
  // 640 * 480 = 307200 pixels, launched as divCeil(307200, 256) = 1200 blocks of 256.
  const int n = int(gray.total());
  std::vector<int> histogram(256, 0), minmax{255, 0}, cas_winners(257, 0);
  float fsum = 0.f;
  int bits = 0, exchanged = -1;
  // Three rounds repeat the launch; minmax, bits and exchanged are not reset because the same
  // input gives the same final values.
  for (int round = 0; round < 3; ++round) {
    std::fill(histogram.begin(), histogram.end(), 0);
    std::fill(cas_winners.begin(), cas_winners.end(), 0);
    fsum = 0.f;
    lc::launch(dim3(lc::divCeil(n, 256)), dim3(256), lc::Stream::Null(),
               AtomicsKernel{gray.data, n, histogram.data(), &fsum, minmax.data(), &bits, &exchanged,
                             cas_winners.data()});
    std::vector<int> expected(256, 0);
    int expected_bits = 0;
    for (int i = 0; i < n; ++i) {
      ++expected[gray.data[i]];
      expected_bits |= 1 << (gray.data[i] & 31);
    }
    ASSERT_EQ(histogram, expected);
    EXPECT_EQ(fsum, float(n));  // exact: every partial sum is an integer below 2^24
    double lo, hi;
    cv::minMaxLoc(gray, &lo, &hi);
    EXPECT_EQ(minmax[0], int(lo));
    EXPECT_EQ(minmax[1], int(hi));
    EXPECT_EQ(bits, expected_bits);
    EXPECT_GE(exchanged, 0);
    // Slot 256 must equal the number of histogram bins with at least one pixel, one CAS winner
    // each.
    EXPECT_EQ(cas_winners[256], int(std::count_if(expected.begin(), expected.end(), [](int c) { return c > 0; })));
  }
}
