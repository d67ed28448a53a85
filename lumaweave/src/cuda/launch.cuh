// Kernels written once: a functor whose operator() runs for one thread of a CUDA-style launch.
// Under nvcc with the cuda backend active it is a real kernel; otherwise a CPU loop runs it,
// blocks in parallel. Phased kernels (block-shared memory + barriers) are written as a
// sequence of phases; the CPU runs each phase for every thread of a block before the next,
// which is what __syncthreads() guarantees on the device. The CPU launcher fails where a GPU
// would: device launch limits, poisoned shared memory, and optionally shuffled thread order.
// Kernel sources and the headers they include stay C++14 (the CUDA 10.2 of JetPack 4).
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>
#include <opencv2/core/cuda_types.hpp>
#include <opencv2/core/utility.hpp>

#include "cuda/hazard.hpp"
#include "cuda/vector_types.hpp"
#include "lumaweave/cuda/gpumat.hpp"

#ifdef __CUDACC__
#define LW_HOST_DEVICE __host__ __device__
#else
#define LW_HOST_DEVICE
#endif

namespace lumaweave {
namespace cuda {

struct ThreadIndex {
  dim3 block;      // blockIdx
  dim3 thread;     // threadIdx
  dim3 block_dim;  // blockDim
  dim3 grid_dim;   // gridDim
  LW_HOST_DEVICE int global_x() const { return int(block.x * block_dim.x + thread.x); }
  LW_HOST_DEVICE int global_y() const { return int(block.y * block_dim.y + thread.y); }
  LW_HOST_DEVICE int global_z() const { return int(block.z * block_dim.z + thread.z); }
  LW_HOST_DEVICE int local_id() const { return int((thread.z * block_dim.y + thread.y) * block_dim.x + thread.x); }
  LW_HOST_DEVICE int block_threads() const { return int(block_dim.x * block_dim.y * block_dim.z); }
};

LW_HOST_DEVICE inline int divCeil(int a, int b) { return (a + b - 1) / b; }

namespace detail {

bool deviceActive();  // the cuda backend is in use
// Refuses a launch shape a device would refuse (cv::Exception naming the limit), on every backend.
void checkShape(const char* kernel, dim3 grid, dim3 block, std::size_t shared_bytes);
// After a launch: raises a launch error; on the null stream, waits for that stream alone.
void finishLaunch(const char* kernel, Stream& stream, const char* file, int line);
// LUMAWEAVE_SHUFFLE_THREADS=1: threads of a phase run in a shuffled order on the CPU, so a race
// between threads of one phase shows here as it would on a GPU.
bool shuffleThreads();
void setShuffleThreads(bool on);  // for tests
unsigned nextLaunchSeed();

#ifdef __CUDACC__
void* cudaStreamOf(Stream& stream);  // the per-thread default stream for the null stream

template <class K> __global__ void threadTrampoline(K k) {
  k(ThreadIndex{blockIdx, threadIdx, blockDim, gridDim});
}
template <class K> __global__ void phasedTrampoline(K k) {
  __shared__ typename K::Shared shared;
  const ThreadIndex t{blockIdx, threadIdx, blockDim, gridDim};
  for (int phase = 0; phase < K::kPhases; ++phase) {
    k(t, shared, phase);
    __syncthreads();
  }
}
template <class K> __global__ void loopedTrampoline(K k) {
  __shared__ typename K::Shared shared;
  const ThreadIndex t{blockIdx, threadIdx, blockDim, gridDim};
  k.start(t, shared);
  __syncthreads();
  bool more = true;
  while (more) {
    for (int phase = 0; phase < K::kPhases; ++phase) {
      k(t, shared, phase);
      __syncthreads();
    }
    more = k.more(shared);
    __syncthreads();
  }
}
#endif

// Runs fn(block) for every block of the grid; blocks are independent, so in parallel.
template <class Fn> void forEachBlock(dim3 grid, Fn&& fn) {
  const long long planes = (long long)grid.y * grid.z;
  const long long total = (long long)grid.x * planes;
  if (total <= 0) return;
  cv::parallel_for_(cv::Range(0, int(total)), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      const unsigned bx = unsigned(i) % grid.x;
      const unsigned rest = unsigned(i) / grid.x;
      fn(dim3(bx, rest % grid.y, rest / grid.y));
    }
  });
}

// The threads of one block, in order or (shuffle mode) in a permutation fixed by seed.
class ThreadOrder {
 public:
  ThreadOrder(dim3 block, bool shuffle) : _block(block), _shuffle(shuffle) {
    if (_shuffle) {
      _ids.resize(std::size_t(block.x) * block.y * block.z);
      for (std::size_t i = 0; i < _ids.size(); ++i) _ids[i] = unsigned(i);
    }
  }
  template <class Fn> void run(unsigned seed, Fn&& fn) {
    if (!_shuffle) {
      for (unsigned z = 0; z < _block.z; ++z)
        for (unsigned y = 0; y < _block.y; ++y)
          for (unsigned x = 0; x < _block.x; ++x) fn(dim3(x, y, z));
      return;
    }
    unsigned state = seed * 2654435761u + 1u;  // Fisher-Yates with a small LCG
    for (std::size_t i = _ids.size(); i > 1; --i) {
      state = state * 1664525u + 1013904223u;
      std::swap(_ids[i - 1], _ids[(state >> 8) % i]);
    }
    for (unsigned id : _ids) fn(dim3(id % _block.x, (id / _block.x) % _block.y, id / (_block.x * _block.y)));
  }

 private:
  dim3 _block;
  bool _shuffle;
  std::vector<unsigned> _ids;
};

inline unsigned blockSeed(unsigned launch, dim3 b, int phase) {
  return launch ^ (b.x * 73856093u) ^ (b.y * 19349663u) ^ (b.z * 83492791u) ^ (unsigned(phase) * 2246822519u);
}

// Shared memory is uninitialised on a device; here it holds garbage too, alternating between a
// pattern of 0xff (ints -1, floats NaN) and 0x7f (huge ints and floats) from block to block.
inline void poison(void* shared, std::size_t bytes, dim3 b) {
  std::memset(shared, ((b.x + b.y + b.z) & 1u) ? 0xff : 0x7f, bytes);
}

// The CPU run of a block kernel: for each block of the grid (in parallel), fresh poisoned
// shared memory of K::Shared and the block's thread order, handed to body(b, shared, order).
template <class K, class Body>
void runBlocksWithShared(dim3 grid, dim3 block, Stream& stream, const K& k, const char* name, const Body& body) {
  hazard::KernelScope hazards(name, stream, &k, sizeof(K));
  const bool shuffle = shuffleThreads();
  const unsigned launch_seed = shuffle ? nextLaunchSeed() : 0u;
  forEachBlock(grid, [&](dim3 b) {
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[sizeof(typename K::Shared)]);
    poison(bytes.get(), sizeof(typename K::Shared), b);
    ThreadOrder order(block, shuffle);
    body(b, *reinterpret_cast<typename K::Shared*>(bytes.get()), order, launch_seed);
  });
  hazards.finish();
  finishLaunch(name, stream, __FILE__, __LINE__);
}

}  // namespace detail

// One thread per call of k(ThreadIndex).
template <class K> void launch(dim3 grid, dim3 block, Stream& stream, const K& k, const char* name = "kernel") {
  detail::checkShape(name, grid, block, 0);
#ifdef __CUDACC__
  if (detail::deviceActive()) {
    detail::threadTrampoline<K><<<grid, block, 0, static_cast<cudaStream_t>(detail::cudaStreamOf(stream))>>>(k);
    detail::finishLaunch(name, stream, __FILE__, __LINE__);
    return;
  }
#endif
  detail::hazard::KernelScope hazards(name, stream, &k, sizeof(K));
  const bool shuffle = detail::shuffleThreads();
  const unsigned launch_seed = shuffle ? detail::nextLaunchSeed() : 0u;
  detail::forEachBlock(grid, [&](dim3 b) {
    detail::ThreadOrder order(block, shuffle);
    order.run(detail::blockSeed(launch_seed, b, 0), [&](dim3 t) { k(ThreadIndex{b, t, block, grid}); });
  });
  hazards.finish();
  detail::finishLaunch(name, stream, __FILE__, __LINE__);
}

// Phased block kernel: K::Shared (trivially constructible), K::kPhases, and
// k(ThreadIndex, K::Shared&, int phase); a barrier separates consecutive phases.
template <class K> void launchPhased(dim3 grid, dim3 block, Stream& stream, const K& k, const char* name = "kernel") {
  detail::checkShape(name, grid, block, sizeof(typename K::Shared));
#ifdef __CUDACC__
  if (detail::deviceActive()) {
    detail::phasedTrampoline<K><<<grid, block, 0, static_cast<cudaStream_t>(detail::cudaStreamOf(stream))>>>(k);
    detail::finishLaunch(name, stream, __FILE__, __LINE__);
    return;
  }
#endif
  detail::runBlocksWithShared(grid, block, stream, k, name,
                              [&](dim3 b, typename K::Shared& shared, detail::ThreadOrder& order, unsigned seed) {
                                for (int phase = 0; phase < K::kPhases; ++phase)
                                  order.run(detail::blockSeed(seed, b, phase),
                                            [&](dim3 t) { k(ThreadIndex{b, t, block, grid}, shared, phase); });
                              });
}

// Looped block kernel: a loop whose state lives in the block's shared memory, in one launch
// instead of one launch (and one read-back) per round. k.start(t, shared) runs once; then the
// phases of K run round after round, each round followed by k.more(shared), which every thread
// evaluates alike from shared state; a barrier separates all of them. The blocks of the grid
// never wait for each other (no grid-wide barrier exists on every board), so a loop that needs
// all of its data in step runs in one block.
template <class K> void launchLooped(dim3 grid, dim3 block, Stream& stream, const K& k, const char* name = "kernel") {
  detail::checkShape(name, grid, block, sizeof(typename K::Shared));
#ifdef __CUDACC__
  if (detail::deviceActive()) {
    detail::loopedTrampoline<K><<<grid, block, 0, static_cast<cudaStream_t>(detail::cudaStreamOf(stream))>>>(k);
    detail::finishLaunch(name, stream, __FILE__, __LINE__);
    return;
  }
#endif
  detail::runBlocksWithShared(
      grid, block, stream, k, name,
      [&](dim3 b, typename K::Shared& shared, detail::ThreadOrder& order, unsigned launch_seed) {
        order.run(detail::blockSeed(launch_seed, b, -1),
                  [&](dim3 t) { k.start(ThreadIndex{b, t, block, grid}, shared); });
        unsigned round = 0;
        do {
          const unsigned seed = launch_seed ^ (round++ * 2654435761u);
          for (int phase = 0; phase < K::kPhases; ++phase)
            order.run(detail::blockSeed(seed, b, phase),
                      [&](dim3 t) { k(ThreadIndex{b, t, block, grid}, shared, phase); });
        } while (k.more(shared));
      });
}

}  // namespace cuda
}  // namespace lumaweave
