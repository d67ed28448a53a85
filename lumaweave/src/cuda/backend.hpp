// Internal: the CUDA runtime side of the device layer, present only in the CUDA build.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lumaweave/cuda/gpumat.hpp"
#include "lumaweave/cuda/runtime.hpp"
#include "lumaweave/cuda/stream.hpp"

namespace lumaweave {
namespace cuda {
namespace cudart {

int deviceCount(const char** why);
Error malloc(void** ptr, std::size_t size);
Error mallocPitch(void** ptr, std::size_t* pitch, std::size_t width_bytes, std::size_t height);
Error free(void* ptr);
Error memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind);
Error memcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width_bytes,
               std::size_t height, MemcpyKind kind, void* stream);
Error memset(void* ptr, int value, std::size_t count);
Error memset2D(void* ptr, std::size_t pitch, int value, std::size_t width_bytes, std::size_t height, void* stream);
Error deviceSynchronize();
Error getLastError();
const char* getErrorString(Error e);
void* streamCreate();
void streamDestroy(void* s);
Error streamSynchronize(void* s);  // nullptr: the calling thread's default stream
bool streamQuery(void* s);
Error streamWaitEvent(void* s, void* event);
// Copies and sets on a stream; nullptr is the calling thread's default stream (no wait here).
Error memcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width_bytes,
                    std::size_t height, MemcpyKind kind, void* stream);
Error memset2DAsync(void* ptr, std::size_t pitch, int value, std::size_t width_bytes, std::size_t height,
                    void* stream);

void* eventCreate(bool timing, bool blocking);
void eventDestroy(void* e);
Error eventRecord(void* e, void* stream);
Error eventSynchronize(void* e);
bool eventQuery(void* e);
Error eventElapsedTime(float* ms, void* start, void* end);

// Page-locked host memory; mapped: also addressable from the device (integrated boards).
Error hostAlloc(void** ptr, std::size_t size, bool mapped, bool write_combined);
Error freeHost(void* ptr);
Error hostGetDevicePointer(void** device_ptr, void* host_ptr);
bool canMapHostMemory();
bool isIntegrated();  // the GPU shares the host's RAM (the Jetson boards)
Error setWaitMode(int mode);  // WaitMode as int

}  // namespace cudart

namespace detail {
// The standard operations call OpenCV's CPU functions (host backend) or run the library's own
// kernels (cuda and emulated backends).
inline bool useOpenCV() { return activeBackend() == Backend::Host; }

// What one stream was given; the null stream keeps one per calling thread.
struct StreamTally {
  std::atomic<std::uint64_t> launches{0}, stream_waits{0}, event_waits{0}, blocking{0}, h2d{0}, d2h{0};
};
struct StreamAccess {
  static StreamTally& tally(const Stream& s);
  static int id(const Stream& s);  // unique and never reused; the null stream has one per thread
  static std::string name(const Stream& s);
  static const void* key(const Event& e);
};
void countLaunch(const Stream& s);
void countStreamWait(const Stream& s);
void countEventWait();
void countBlocking(const Stream& s);  // a copy or set the host waits for
void countTransfer(const Stream& s, MemcpyKind kind, std::size_t bytes);
// 2D copy and set on a stream: asynchronous on a device stream; the null stream waits for its
// own work only, never for the whole device.
void copy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width_bytes,
            std::size_t height, MemcpyKind kind, Stream& stream);
void set2D(void* ptr, std::size_t pitch, int value, std::size_t width_bytes, std::size_t height, Stream& stream);
}  // namespace detail
}  // namespace cuda
}  // namespace lumaweave
