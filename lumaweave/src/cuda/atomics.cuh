// Atomics for kernels written once: CUDA's atomics in device code, real atomics on the CPU
// launcher (whose blocks run in parallel on several threads). Same names and meaning as CUDA's:
// each returns the value the address held before the operation. C++14.
#pragma once

#include "cuda/launch.cuh"

namespace lumaweave {
namespace cuda {

#ifdef __CUDA_ARCH__

LW_HOST_DEVICE inline int atomicAdd(int* p, int v) { return ::atomicAdd(p, v); }
LW_HOST_DEVICE inline unsigned atomicAdd(unsigned* p, unsigned v) { return ::atomicAdd(p, v); }
LW_HOST_DEVICE inline float atomicAdd(float* p, float v) { return ::atomicAdd(p, v); }
LW_HOST_DEVICE inline int atomicMin(int* p, int v) { return ::atomicMin(p, v); }
LW_HOST_DEVICE inline int atomicMax(int* p, int v) { return ::atomicMax(p, v); }
LW_HOST_DEVICE inline int atomicOr(int* p, int v) { return ::atomicOr(p, v); }
LW_HOST_DEVICE inline int atomicExch(int* p, int v) { return ::atomicExch(p, v); }
LW_HOST_DEVICE inline int atomicCAS(int* p, int compare, int v) { return ::atomicCAS(p, compare, v); }

#else

LW_HOST_DEVICE inline int atomicAdd(int* p, int v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }
LW_HOST_DEVICE inline unsigned atomicAdd(unsigned* p, unsigned v) {
  return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
LW_HOST_DEVICE inline int atomicOr(int* p, int v) { return __atomic_fetch_or(p, v, __ATOMIC_RELAXED); }
LW_HOST_DEVICE inline int atomicExch(int* p, int v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }
LW_HOST_DEVICE inline int atomicCAS(int* p, int compare, int v) {
  __atomic_compare_exchange_n(p, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return compare;  // the old value, whether or not it was replaced
}
LW_HOST_DEVICE inline int atomicMin(int* p, int v) {
  int old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (v < old && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
LW_HOST_DEVICE inline int atomicMax(int* p, int v) {
  int old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (v > old && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
LW_HOST_DEVICE inline float atomicAdd(float* p, float v) {
  // Compare-and-swap on the bit pattern, as CUDA itself did before native float atomics.
  static_assert(sizeof(float) == sizeof(int), "float and int differ in size");
  int* bits = reinterpret_cast<int*>(p);
  int old = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    float f;
    __builtin_memcpy(&f, &old, sizeof f);
    f += v;
    int next;
    __builtin_memcpy(&next, &f, sizeof next);
    if (__atomic_compare_exchange_n(bits, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      __builtin_memcpy(&f, &old, sizeof f);
      return f;
    }
  }
}

#endif

}  // namespace cuda
}  // namespace lumaweave
