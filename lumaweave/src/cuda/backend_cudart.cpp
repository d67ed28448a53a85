// CUDA runtime calls of the device layer (compiled only with -DLUMAWEAVE_CUDA=ON).
#include <cuda_runtime_api.h>

#include "cuda/backend.hpp"
#include "cuda/launch.cuh"

namespace lumaweave {
namespace cuda {
namespace cudart {

namespace {
// Converts by numeric value only, so each cudaError_t is read as the Error with the same number;
// getErrorString below casts back the same way.
Error wrap(cudaError_t e) { return static_cast<Error>(static_cast<int>(e)); }
// Same numeric conversion for copy directions: a MemcpyKind value is passed to the runtime as the
// cudaMemcpyKind of the same number.
cudaMemcpyKind kindOf(MemcpyKind k) { return static_cast<cudaMemcpyKind>(static_cast<int>(k)); }
// The null stream of the device layer is the calling thread's default stream: it never waits
// for other threads' work, so the pipeline's stages overlap.
cudaStream_t streamOf(void* s) { return s ? static_cast<cudaStream_t>(s) : cudaStreamPerThread; }
}  // namespace

// Reports a failed query as zero devices rather than an error. The runtime's message goes to *why
// only when why is non-null.
int deviceCount(const char** why) {
  int n = 0;
  const cudaError_t e = cudaGetDeviceCount(&n);
  if (e != cudaSuccess) {
    if (why) *why = cudaGetErrorString(e);
    // Reads and so clears the runtime's last error, so a later getLastError does not report this
    // failed count query.
    cudaGetLastError();
    return 0;
  }
  return n;
}

Error malloc(void** ptr, std::size_t size) { return wrap(cudaMalloc(ptr, size)); }
// The runtime picks the pitch and writes it to *pitch. It can exceed width_bytes so that each row
// starts aligned.
Error mallocPitch(void** ptr, std::size_t* pitch, std::size_t width_bytes, std::size_t height) {
  return wrap(cudaMallocPitch(ptr, pitch, width_bytes, height));
}
Error free(void* ptr) { return wrap(cudaFree(ptr)); }
// The raw API's blocking calls: asynchronous on the calling thread's default stream, then a wait
// for that stream alone (cudaMemcpy and cudaMemset would go through the legacy default stream
// and wait for every other stream of the process).
namespace {
// If the enqueue itself failed, that error is returned and nothing is awaited. Otherwise the
// caller blocks until the per-thread stream has drained, which makes memcpy, memset and the
// null-stream 2-D calls synchronous.
Error finishOnThreadStream(cudaError_t e) {
  if (e != cudaSuccess) return wrap(e);
  return wrap(cudaStreamSynchronize(cudaStreamPerThread));
}
}  // namespace
Error memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) {
  return finishOnThreadStream(cudaMemcpyAsync(dst, src, count, kindOf(kind), cudaStreamPerThread));
}
// With a stream the copy is only queued and the enqueue result is returned. With a null stream it
// runs on the per-thread stream and the call returns only once that stream is idle.
Error memcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width_bytes,
               std::size_t height, MemcpyKind kind, void* stream) {
  const cudaError_t e =
      cudaMemcpy2DAsync(dst, dpitch, src, spitch, width_bytes, height, kindOf(kind), streamOf(stream));
  return stream ? wrap(e) : finishOnThreadStream(e);
}
Error memset(void* ptr, int value, std::size_t count) {
  return finishOnThreadStream(cudaMemsetAsync(ptr, value, count, cudaStreamPerThread));
}
// Same split as memcpy2D: queued on a given stream, or queued on the per-thread stream and awaited
// when stream is null.
Error memset2D(void* ptr, std::size_t pitch, int value, std::size_t width_bytes, std::size_t height, void* stream) {
  const cudaError_t e = cudaMemset2DAsync(ptr, pitch, value, width_bytes, height, streamOf(stream));
  return stream ? wrap(e) : finishOnThreadStream(e);
}
// Waits for all work on the current device, every stream included.
Error deviceSynchronize() { return wrap(cudaDeviceSynchronize()); }
Error getLastError() { return wrap(cudaGetLastError()); }
const char* getErrorString(Error e) { return cudaGetErrorString(static_cast<cudaError_t>(static_cast<int>(e))); }

// Failure gives nullptr, not an Error. A null handle passed on would be read by streamOf as the
// calling thread's default stream.
void* streamCreate() {
  cudaStream_t s = nullptr;
  // Non-blocking: never implicitly ordered after the legacy default stream.
  if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) return nullptr;
  return s;
}
// A null handle is ignored, so the per-thread default stream is never destroyed here.
void streamDestroy(void* s) {
  if (s) cudaStreamDestroy(static_cast<cudaStream_t>(s));
}
Error streamSynchronize(void* s) { return wrap(cudaStreamSynchronize(streamOf(s))); }
// True only when all queued work has finished. "Not ready" and any real error both give false.
bool streamQuery(void* s) { return cudaStreamQuery(streamOf(s)) == cudaSuccess; }
Error streamWaitEvent(void* s, void* e) { return wrap(cudaStreamWaitEvent(streamOf(s), static_cast<cudaEvent_t>(e), 0)); }

// Unlike memcpy2D, this never waits, even for a null stream: that case is queued on the per-thread
// stream and returns at once.
Error memcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width_bytes,
                    std::size_t height, MemcpyKind kind, void* stream) {
  return wrap(cudaMemcpy2DAsync(dst, dpitch, src, spitch, width_bytes, height, kindOf(kind), streamOf(stream)));
}
Error memset2DAsync(void* ptr, std::size_t pitch, int value, std::size_t width_bytes, std::size_t height,
                    void* stream) {
  return wrap(cudaMemset2DAsync(ptr, pitch, value, width_bytes, height, streamOf(stream)));
}

// timing=false adds cudaEventDisableTiming; blocking=true makes host waits sleep instead of spin.
// Example: (false, true) gives DisableTiming | BlockingSync. On failure it returns nullptr.
void* eventCreate(bool timing, bool blocking) {
  cudaEvent_t e = nullptr;
  unsigned flags = (timing ? 0u : cudaEventDisableTiming) | (blocking ? cudaEventBlockingSync : 0u);
  if (cudaEventCreateWithFlags(&e, flags) != cudaSuccess) return nullptr;
  return e;
}
void eventDestroy(void* e) {
  if (e) cudaEventDestroy(static_cast<cudaEvent_t>(e));
}
Error eventRecord(void* e, void* s) { return wrap(cudaEventRecord(static_cast<cudaEvent_t>(e), streamOf(s))); }
Error eventSynchronize(void* e) { return wrap(cudaEventSynchronize(static_cast<cudaEvent_t>(e))); }
bool eventQuery(void* e) { return cudaEventQuery(static_cast<cudaEvent_t>(e)) == cudaSuccess; }
// The runtime fails this unless both events were created with timing on and have been recorded.
Error eventElapsedTime(float* ms, void* start, void* end) {
  return wrap(cudaEventElapsedTime(ms, static_cast<cudaEvent_t>(start), static_cast<cudaEvent_t>(end)));
}

// mapped adds cudaHostAllocMapped, so hostGetDevicePointer can later give a device address for the
// buffer. write_combined adds cudaHostAllocWriteCombined. With both false the result is plain
// pinned memory.
Error hostAlloc(void** ptr, std::size_t size, bool mapped, bool write_combined) {
  const unsigned flags = (mapped ? cudaHostAllocMapped : 0u) | (write_combined ? cudaHostAllocWriteCombined : 0u);
  return wrap(cudaHostAlloc(ptr, size, flags));
}
Error freeHost(void* ptr) { return wrap(cudaFreeHost(ptr)); }
Error hostGetDevicePointer(void** device_ptr, void* host_ptr) {
  return wrap(cudaHostGetDevicePointer(device_ptr, host_ptr, 0));
}
// Mode 1 spins, 2 yields and 3 blocks; 0 and every other value give Auto. cudaDeviceMapHost is
// always added so mapped host allocations can be given device pointers.
Error setWaitMode(int mode) {
  unsigned flags = cudaDeviceScheduleAuto;
  if (mode == 1) flags = cudaDeviceScheduleSpin;
  if (mode == 2) flags = cudaDeviceScheduleYield;
  if (mode == 3) flags = cudaDeviceScheduleBlockingSync;
  return wrap(cudaSetDeviceFlags(flags | cudaDeviceMapHost));
}

// Asks about the current device. Any failed query answers false.
bool canMapHostMemory() {
  int device = 0, can = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return false;
  if (cudaDeviceGetAttribute(&can, cudaDevAttrCanMapHostMemory, device) != cudaSuccess) return false;
  return can != 0;
}

// A failed device or attribute query answers false, the same as a discrete device.
bool isIntegrated() {
  int device = 0, integrated = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return false;
  if (cudaDeviceGetAttribute(&integrated, cudaDevAttrIntegrated, device) != cudaSuccess) return false;
  return integrated != 0;
}

}  // namespace cudart

namespace detail {
// Gives the cudaStream_t a Stream stands for. A Stream whose cudaPtr() is null maps to
// cudaStreamPerThread.
void* cudaStreamOf(Stream& stream) { return cudart::streamOf(stream.cudaPtr()); }
}  // namespace detail
}  // namespace cuda
}  // namespace lumaweave
