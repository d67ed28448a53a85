// Raw device memory, mirroring the CUDA runtime calls it stands in for. On the host backend
// "device" memory is ordinary host RAM and every copy is a plain memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumaweave {
namespace cuda {

// Host: host RAM, operations are OpenCV's CPU functions. Cuda: device memory, the library's own
// kernels on the GPU. Emulated: the cuda backend's code path run on the CPU (host RAM, the
// library's own kernels through the CPU launcher, stream and synchronisation calls as on a
// device), so that path can be tested and counted on a machine without a GPU.
enum class Backend { Host, Cuda, Emulated };

// The backend in use, chosen once per process from LUMAWEAVE_BACKEND (auto|host|cuda|emulated).
// Throws cv::Exception when the variable asks for something this build or machine lacks.
Backend activeBackend();
const char* backendName(Backend b);
bool builtWithCuda();   // the library holds the CUDA backend
int deviceCount();      // CUDA devices visible (0 without the CUDA backend)

// Error codes keep the CUDA runtime's numbering for the values we use.
enum Error : int {
  Success = 0,
  ErrorInvalidValue = 1,
  ErrorMemoryAllocation = 2,
  ErrorNoDevice = 100,
  ErrorUnknown = 999,
};

enum MemcpyKind : int {
  MemcpyHostToHost = 0,
  MemcpyHostToDevice = 1,
  MemcpyDeviceToHost = 2,
  MemcpyDeviceToDevice = 3,
  MemcpyDefault = 4,
};

Error malloc(void** ptr, std::size_t size);
Error mallocPitch(void** ptr, std::size_t* pitch, std::size_t width_bytes, std::size_t height);
Error free(void* ptr);
Error memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind);
Error memcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width_bytes,
               std::size_t height, MemcpyKind kind, void* stream = nullptr);
Error memset(void* ptr, int value, std::size_t count);
Error memset2D(void* ptr, std::size_t pitch, int value, std::size_t width_bytes, std::size_t height,
               void* stream = nullptr);
Error deviceSynchronize();  // device-wide: every stream of the process

class Stream;
// On a stream: asynchronous where the stream is a real one, complete on return on the null stream
// (which waits for that stream alone). Raise cv::Exception on failure, like the GpuMat copies.
void memcpyAsync(void* dst, const void* src, std::size_t count, MemcpyKind kind, Stream& stream);
void memsetAsync(void* ptr, int value, std::size_t count, Stream& stream);

// How a host thread waits for the device (the CUDA runtime's scheduling flags). Auto lets the
// runtime choose; Spin answers fastest and keeps a core busy; Yield spins but yields the core;
// Blocking sleeps until the device signals, what a Jetson's few ARM cores usually want. Takes
// effect only before the device is first used (the runtime refuses later: an error is returned
// and the mode stays). LUMAWEAVE_WAIT_MODE=auto|spin|yield|blocking sets it at start-up. A no-op
// off the cuda backend.
enum class WaitMode { Auto = 0, Spin = 1, Yield = 2, Blocking = 3 };
Error setWaitMode(WaitMode mode);
WaitMode waitMode();

// What went through the device layer since the process started. The emulated backend counts
// every wait where the cuda backend makes one; the host backend only the explicit waits.
struct Counters {
  std::uint64_t allocations = 0;      // device allocations (malloc, mallocPitch)
  std::uint64_t allocated_bytes = 0;
  std::uint64_t device_synchronizations = 0;  // deviceSynchronize
  std::uint64_t stream_synchronizations = 0;  // waits for one stream (the null stream included)
  std::uint64_t event_synchronizations = 0;   // Event::waitForCompletion
  std::uint64_t kernel_launches = 0;          // the library's own kernels
  std::uint64_t blocking_copies = 0;          // copies and sets the host waits for (raw API, null stream)
  std::uint64_t host_to_device_bytes = 0;
  std::uint64_t device_to_host_bytes = 0;
  // Every point at which the host thread waits for the device.
  std::uint64_t host_waits() const {
    return device_synchronizations + stream_synchronizations + event_synchronizations + blocking_copies;
  }
};
Counters counters();
// Work queued on one stream (the null stream: the calling thread's default stream); allocations
// and device-wide waits belong to no stream and stay 0 here.
Counters counters(const Stream& stream);
// a - b, field by field (the work between two readings).
Counters operator-(const Counters& a, const Counters& b);

Error getLastError();  // returns and clears the last error of this thread
const char* getErrorString(Error e);

// Raises cv::Exception (cv::Error::GpuApiCallError) for a failed call.
void check(Error e, const char* call, const char* file, int line);

}  // namespace cuda
}  // namespace lumaweave

#define LW_CUDA_CHECK(expr) ::lumaweave::cuda::check((expr), #expr, __FILE__, __LINE__)
