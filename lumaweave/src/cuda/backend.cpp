/*
 * Implements the device memory and synchronization API on whichever backend is picked once from
 * the environment. On the cuda backend each call is forwarded to the cudart layer; on host and
 * emulated it uses 64-byte aligned host memory with memmove and memset. Every entry point bumps
 * process-wide atomic counters, and stream-scoped work also bumps that stream's tally, so
 * counters() snapshots can be subtracted to measure a region. Host-path failures go into a
 * thread-local last error that getLastError reads and clears, and host-path copies and sets are
 * reported to the hazard checker before they run.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "cuda/backend.hpp"
#include "cuda/hazard.hpp"
#include "cuda/launch.cuh"
#include "lumaweave/cuda/runtime.hpp"

namespace lumaweave {
namespace cuda {

namespace {

// Host allocations and host pitches are rounded up to a multiple of this; e.g. a 100-byte request
// becomes 128 bytes.
constexpr std::size_t kHostAlign = 64;
// Launch limits every board of the rig shares (compute capability 5.3 to 8.7).
constexpr unsigned long long kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxGridYZ = 65535;
// Compared against the shared_bytes argument in checkShape.
constexpr std::size_t kMaxStaticShared = 48 * 1024;

// Sticky per thread: record stores only failures, so this holds the latest failure until
// getLastError clears it.
thread_local Error t_last_error = Success;

// Relaxed increments, since these are only tallies; counters() loads each field on its own, so a
// snapshot taken during concurrent work need not be consistent across fields.
std::atomic<std::uint64_t> g_allocations{0}, g_allocated_bytes{0}, g_device_syncs{0}, g_stream_syncs{0},
    g_event_syncs{0}, g_launches{0}, g_blocking{0}, g_h2d{0}, g_d2h{0};
// WaitMode as int; the env mapping in selectBackend uses 1 spin, 2 yield, 3 blocking, and 0 leaves
// it unchanged.
std::atomic<int> g_wait_mode{int(WaitMode::Auto)};

// Counts the requested size, before any padding and before the allocation is attempted.
void countAllocation(std::size_t bytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Returns e unchanged, so it can wrap a return expression.
Error record(Error e) {
  if (e != Success) t_last_error = e;
  return e;
}

// Runs once, through the static in activeBackend. host and emulated are taken without probing, an
// unknown value throws, and auto or cuda probe for devices. With a device the optional wait mode
// is applied. Without one, auto falls back to host while cuda throws with the runtime's reason.
Backend selectBackend() {
  const char* env = std::getenv("LUMAWEAVE_BACKEND");
  const std::string want = env ? env : "auto";
  if (want == "host") return Backend::Host;
  if (want == "emulated") return Backend::Emulated;
  if (want != "auto" && want != "cuda")
    CV_Error(cv::Error::StsBadArg, "LUMAWEAVE_BACKEND must be auto, host, cuda or emulated, not '" + want + "'");
#ifdef LUMAWEAVE_WITH_CUDA
  const char* why = nullptr;
  const int n = cudart::deviceCount(&why);
  if (n > 0) {
    const char* wait = std::getenv("LUMAWEAVE_WAIT_MODE");
    const std::string w = wait ? wait : "auto";
    const int mode = w == "spin" ? 1 : w == "yield" ? 2 : w == "blocking" ? 3 : 0;
    // Stored only when the runtime accepted the mode, so waitMode() reports what is in effect.
    if (mode != 0 && cudart::setWaitMode(mode) == Success) g_wait_mode.store(mode);
    return Backend::Cuda;
  }
  if (want == "cuda")
    CV_Error(cv::Error::GpuNotSupported,
             std::string("LUMAWEAVE_BACKEND=cuda but no CUDA device is available: ") + (why ? why : "no device"));
  return Backend::Host;
#else
  if (want == "cuda")
    CV_Error(cv::Error::GpuNotSupported,
             "LUMAWEAVE_BACKEND=cuda but this build of lumaweave has no CUDA backend "
             "(configure with -DLUMAWEAVE_CUDA=ON)");
  return Backend::Host;
#endif
}

bool onDevice() { return activeBackend() == Backend::Cuda; }

}  // namespace

// A function-local static is initialized once and thread-safely; if selectBackend throws, the next
// call tries again.
Backend activeBackend() {
  static const Backend backend = selectBackend();
  return backend;
}

const char* backendName(Backend b) {
  switch (b) {
    case Backend::Cuda: return "cuda";
    case Backend::Emulated: return "emulated";
    default: return "host";
  }
}

Counters counters() {
  Counters c;
  c.allocations = g_allocations.load();
  c.allocated_bytes = g_allocated_bytes.load();
  c.device_synchronizations = g_device_syncs.load();
  c.stream_synchronizations = g_stream_syncs.load();
  c.event_synchronizations = g_event_syncs.load();
  c.kernel_launches = g_launches.load();
  c.blocking_copies = g_blocking.load();
  c.host_to_device_bytes = g_h2d.load();
  c.device_to_host_bytes = g_d2h.load();
  return c;
}

// Per-stream view: allocations, allocated bytes and device synchronizations are not taken from the
// tally, since a stream does not track them.
Counters counters(const Stream& stream) {
  const detail::StreamTally& t = detail::StreamAccess::tally(stream);
  Counters c;
  c.stream_synchronizations = t.stream_waits.load();
  c.event_synchronizations = t.event_waits.load();
  c.kernel_launches = t.launches.load();
  c.blocking_copies = t.blocking.load();
  c.host_to_device_bytes = t.h2d.load();
  c.device_to_host_bytes = t.d2h.load();
  return c;
}

// Field-by-field difference; e.g. 12 launches in a later snapshot and 9 in an earlier one give 3
// for the work in between.
Counters operator-(const Counters& a, const Counters& b) {
  Counters d;
  d.allocations = a.allocations - b.allocations;
  d.allocated_bytes = a.allocated_bytes - b.allocated_bytes;
  d.device_synchronizations = a.device_synchronizations - b.device_synchronizations;
  d.stream_synchronizations = a.stream_synchronizations - b.stream_synchronizations;
  d.event_synchronizations = a.event_synchronizations - b.event_synchronizations;
  d.kernel_launches = a.kernel_launches - b.kernel_launches;
  d.blocking_copies = a.blocking_copies - b.blocking_copies;
  d.host_to_device_bytes = a.host_to_device_bytes - b.host_to_device_bytes;
  d.device_to_host_bytes = a.device_to_host_bytes - b.device_to_host_bytes;
  return d;
}

bool builtWithCuda() {
#ifdef LUMAWEAVE_WITH_CUDA
  return true;
#else
  return false;
#endif
}

int deviceCount() {
#ifdef LUMAWEAVE_WITH_CUDA
  return cudart::deviceCount(nullptr);
#else
  return 0;
#endif
}

#ifdef LUMAWEAVE_WITH_CUDA
// On the cuda backend this returns the cudart result from the enclosing function, recording a
// failure; otherwise control falls through to the host code after it.
#define LW_ON_DEVICE(call) \
  if (onDevice()) return record(cudart::call)
#else
#define LW_ON_DEVICE(call) (void)0
#endif

namespace {
// aligned_alloc needs a size that is a multiple of the alignment; a zero request becomes 1 and so
// 64 bytes, giving a distinct pointer.
Error hostAlloc(void** ptr, std::size_t size) {
  const std::size_t bytes = ((size ? size : 1) + kHostAlign - 1) / kHostAlign * kHostAlign;
  *ptr = std::aligned_alloc(kHostAlign, bytes);
  return *ptr ? Success : record(ErrorMemoryAllocation);
}
}  // namespace

Error malloc(void** ptr, std::size_t size) {
  if (!ptr) return record(ErrorInvalidValue);
  countAllocation(size);
  LW_ON_DEVICE(malloc(ptr, size));
  const Error e = hostAlloc(ptr, size);
  // Only host-path allocations are registered with the hazard checker.
  if (e == Success) detail::hazard::onAllocate(*ptr, size);
  return e;
}

Error mallocPitch(void** ptr, std::size_t* pitch, std::size_t width_bytes, std::size_t height) {
  if (!ptr || !pitch) return record(ErrorInvalidValue);
  countAllocation(width_bytes * height);
  LW_ON_DEVICE(mallocPitch(ptr, pitch, width_bytes, height));
  // Rows padded like a device pitch, so ROI and pitch handling is exercised here too.
  *pitch = (width_bytes + kHostAlign - 1) / kHostAlign * kHostAlign;
  const Error e = hostAlloc(ptr, *pitch * height);
  // The whole padded block is registered, so later pitched copies that touch padding stay inside
  // it.
  if (e == Success) detail::hazard::onAllocate(*ptr, *pitch * height);
  return e;
}

// free(nullptr) succeeds on the host path; the hazard checker is only told about real pointers.
Error free(void* ptr) {
  LW_ON_DEVICE(free(ptr));
  if (ptr) detail::hazard::onFree(ptr);
  std::free(ptr);
  return Success;
}

namespace {
// The raw API's copies and sets run on the calling thread's default stream and return when done.
void countRawCopy(MemcpyKind kind, std::size_t bytes) {
  Stream& null = Stream::Null();
  // useOpenCV is true only on the host backend, so the blocking count moves on the cuda and
  // emulated backends.
  if (!detail::useOpenCV()) detail::countBlocking(null);
  detail::countTransfer(null, kind, bytes);
}
}  // namespace

Error memcpy(void* dst, const void* src, std::size_t count, MemcpyKind kind) {
  countRawCopy(kind, count);
  LW_ON_DEVICE(memcpy(dst, src, count, kind));
  // Checked after counting, so a rejected copy still shows in the counters; a zero count with null
  // pointers succeeds.
  if (count && (!dst || !src)) return record(ErrorInvalidValue);
  detail::hazard::onCopy("memcpy", Stream::Null(), dst, count, src, count);
  if (count) std::memmove(dst, src, count);
  return Success;
}

namespace {
// Bytes from the start of the first row to the end of the last; pitch 128, width 100, height 3
// give 2*128+100 = 356.
std::size_t span(std::size_t pitch, std::size_t width_bytes, std::size_t height) {
  return height ? pitch * (height - 1) + width_bytes : 0;
}

Error hostMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width_bytes,
                   std::size_t height) {
  // Pitch checks come first, so even an empty copy whose width exceeds a pitch fails.
  if (width_bytes > dpitch || width_bytes > spitch) return record(ErrorInvalidValue);
  if (!width_bytes || !height) return Success;
  if (!dst || !src) return record(ErrorInvalidValue);
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  // Rows packed back to back are copied with one memmove of width*height bytes.
  if (dpitch == spitch && dpitch == width_bytes) {
    std::memmove(d, s, width_bytes * height);
  } else {
    for (std::size_t y = 0; y < height; ++y) std::memmove(d + y * dpitch, s + y * spitch, width_bytes);
  }
  return Success;
}

Error hostMemset2D(void* ptr, std::size_t pitch, int value, std::size_t width_bytes, std::size_t height) {
  if (width_bytes > pitch) return record(ErrorInvalidValue);
  if (!width_bytes || !height) return Success;
  if (!ptr) return record(ErrorInvalidValue);
  for (std::size_t y = 0; y < height; ++y) std::memset(static_cast<unsigned char*>(ptr) + y * pitch, value, width_bytes);
  return Success;
}
}  // namespace

// With a stream handle (cuda backend only) the copy is asynchronous; without one it is a
// blocking copy on the calling thread's default stream.
Error memcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width_bytes,
               std::size_t height, MemcpyKind kind, void* stream) {
  // With a stream handle, neither the counters nor the hazard checker see the copy, while the host
  // path still performs it synchronously.
  if (!stream) countRawCopy(kind, width_bytes * height);
  LW_ON_DEVICE(memcpy2D(dst, dpitch, src, spitch, width_bytes, height, kind, stream));
  (void)kind;
  // span is only meaningful when width fits both pitches; otherwise hostMemcpy2D returns
  // ErrorInvalidValue before touching memory.
  if (!stream && width_bytes <= dpitch && width_bytes <= spitch)
    detail::hazard::onCopy("memcpy2D", Stream::Null(), dst, span(dpitch, width_bytes, height), src,
                           span(spitch, width_bytes, height));
  return hostMemcpy2D(dst, dpitch, src, spitch, width_bytes, height);
}

Error memset(void* ptr, int value, std::size_t count) {
  // countTransfer ignores device-to-device, so only the blocking count can move here.
  countRawCopy(MemcpyDeviceToDevice, 0);
  LW_ON_DEVICE(memset(ptr, value, count));
  if (count && !ptr) return record(ErrorInvalidValue);
  detail::hazard::onCopy("memset", Stream::Null(), ptr, count, nullptr, 0);
  if (count) std::memset(ptr, value, count);
  return Success;
}

Error memset2D(void* ptr, std::size_t pitch, int value, std::size_t width_bytes, std::size_t height, void* stream) {
  if (!stream) countRawCopy(MemcpyDeviceToDevice, 0);
  LW_ON_DEVICE(memset2D(ptr, pitch, value, width_bytes, height, stream));
  if (!stream && width_bytes <= pitch)
    detail::hazard::onCopy("memset2D", Stream::Null(), ptr, span(pitch, width_bytes, height), nullptr, 0);
  return hostMemset2D(ptr, pitch, value, width_bytes, height);
}

// A 1-row 2D copy whose pitches equal count; a zero count does nothing, not even counting.
void memcpyAsync(void* dst, const void* src, std::size_t count, MemcpyKind kind, Stream& stream) {
  if (count) detail::copy2D(dst, count, src, count, count, 1, kind, stream);
}

void memsetAsync(void* ptr, int value, std::size_t count, Stream& stream) {
  if (count) detail::set2D(ptr, count, value, count, 1, stream);
}

// Counted before the wait; on the host path it only tells the hazard checker that all queued work
// is finished.
Error deviceSynchronize() {
  g_device_syncs.fetch_add(1, std::memory_order_relaxed);
  LW_ON_DEVICE(deviceSynchronize());
  detail::hazard::onDeviceWait();
  return Success;
}

// On the device the stored mode changes only on success; on the host it is always stored and
// reported back.
Error setWaitMode(WaitMode mode) {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) {
    const Error e = record(cudart::setWaitMode(int(mode)));
    if (e == Success) g_wait_mode.store(int(mode));
    return e;
  }
#endif
  g_wait_mode.store(int(mode));
  return Success;
}

WaitMode waitMode() { return WaitMode(g_wait_mode.load()); }

// A device-side error is returned first and also clears this thread's recorded one; otherwise the
// recorded error is returned and reset, so a second call gives Success.
Error getLastError() {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) {
    const Error e = cudart::getLastError();
    if (e != Success) {
      t_last_error = Success;
      return e;
    }
  }
#endif
  const Error e = t_last_error;
  t_last_error = Success;
  return e;
}

const char* getErrorString(Error e) {
#ifdef LUMAWEAVE_WITH_CUDA
  // On the cuda build every failure code is described by the runtime; the switch covers Success
  // and non-CUDA builds.
  if (builtWithCuda() && e != Success) return cudart::getErrorString(e);
#endif
  switch (e) {
    case Success: return "no error";
    case ErrorInvalidValue: return "invalid argument";
    case ErrorMemoryAllocation: return "out of memory";
    case ErrorNoDevice: return "no CUDA-capable device is detected";
    default: return "unknown error";
  }
}

// Throws a cv::Exception carrying the error string and the call text; Success returns silently.
void check(Error e, const char* call, const char* file, int line) {
  if (e == Success) return;
  cv::error(cv::Error::GpuApiCallError, std::string(getErrorString(e)) + " (" + call + ")", call, file, line);
}

namespace detail {

bool deviceActive() { return onDevice(); }

void countLaunch(const Stream& s) {
  g_launches.fetch_add(1, std::memory_order_relaxed);
  StreamAccess::tally(s).launches.fetch_add(1, std::memory_order_relaxed);
}

void countStreamWait(const Stream& s) {
  g_stream_syncs.fetch_add(1, std::memory_order_relaxed);
  StreamAccess::tally(s).stream_waits.fetch_add(1, std::memory_order_relaxed);
}

void countEventWait() { g_event_syncs.fetch_add(1, std::memory_order_relaxed); }

void countBlocking(const Stream& s) {
  g_blocking.fetch_add(1, std::memory_order_relaxed);
  StreamAccess::tally(s).blocking.fetch_add(1, std::memory_order_relaxed);
}

void countTransfer(const Stream& s, MemcpyKind kind, std::size_t bytes) {
  if (kind == MemcpyHostToDevice) {
    g_h2d.fetch_add(bytes, std::memory_order_relaxed);
    StreamAccess::tally(s).h2d.fetch_add(bytes, std::memory_order_relaxed);
  } else if (kind == MemcpyDeviceToHost) {
    g_d2h.fetch_add(bytes, std::memory_order_relaxed);
    StreamAccess::tally(s).d2h.fetch_add(bytes, std::memory_order_relaxed);
  }
}

// Each refuse throws, so only the first broken limit is reported; e.g. block 32x32x2 is refused
// for 2048 threads, and block 2000x1x1 also fails the thread count before the per-axis check.
void checkShape(const char* kernel, dim3 grid, dim3 block, std::size_t shared_bytes) {
  const auto refuse = [kernel](const std::string& what) {
    CV_Error(cv::Error::StsOutOfRange, std::string("launch of kernel '") + kernel + "': " + what);
  };
  if (!grid.x || !grid.y || !grid.z || !block.x || !block.y || !block.z) refuse("empty grid or block");
  const unsigned long long threads = (unsigned long long)block.x * block.y * block.z;
  if (threads > kMaxThreadsPerBlock)
    refuse(std::to_string(threads) + " threads per block exceed the device limit of " +
           std::to_string(kMaxThreadsPerBlock));
  if (block.x > 1024 || block.y > 1024 || block.z > 64)
    refuse("block " + std::to_string(block.x) + "x" + std::to_string(block.y) + "x" + std::to_string(block.z) +
           " exceeds the device limit of 1024x1024x64");
  if (grid.x > 2147483647u || grid.y > kMaxGridYZ || grid.z > kMaxGridYZ)
    refuse("grid " + std::to_string(grid.x) + "x" + std::to_string(grid.y) + "x" + std::to_string(grid.z) +
           " exceeds the device limit of 2147483647x65535x65535");
  if (shared_bytes > kMaxStaticShared)
    refuse(std::to_string(shared_bytes) + " bytes of static shared memory exceed the device limit of " +
           std::to_string(kMaxStaticShared));
}

// Called after each launch. On the device it surfaces launch errors and, for the null stream,
// waits for that stream so the call returns only when the kernel has finished.
void finishLaunch(const char* kernel, Stream& stream, const char* file, int line) {
  countLaunch(stream);
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) {
    check(cudart::getLastError(), kernel, file, line);
    if (stream.isNull()) {
      countStreamWait(stream);
      check(cudart::streamSynchronize(nullptr), kernel, file, line);
    }
    return;
  }
#endif
  (void)kernel;
  (void)file;
  (void)line;
  // Counts the wait the device would make on the null stream, so emulated runs report the same
  // synchronizations.
  if (stream.isNull() && !useOpenCV()) countStreamWait(stream);  // where the device would wait
}

// A copy or set on the null stream returns when it is done: the host waits for it.
void copy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width_bytes,
            std::size_t height, MemcpyKind kind, Stream& stream) {
  // Counted before the copy, including copies that then fail.
  countTransfer(stream, kind, width_bytes * height);
  if (stream.isNull() && !useOpenCV()) countBlocking(stream);
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) {
    LW_CUDA_CHECK(cudart::memcpy2DAsync(dst, dpitch, src, spitch, width_bytes, height, kind, stream.cudaPtr()));
    // streamSynchronize(nullptr) waits for the calling thread's default stream only, not the whole
    // device.
    if (stream.isNull()) LW_CUDA_CHECK(cudart::streamSynchronize(nullptr));
    return;
  }
#endif
  // The hazard checker is skipped when span would be meaningless; hostMemcpy2D then rejects the
  // copy.
  if (width_bytes <= dpitch && width_bytes <= spitch)
    hazard::onCopy("copy", stream, dst, span(dpitch, width_bytes, height), src, span(spitch, width_bytes, height));
  LW_CUDA_CHECK(hostMemcpy2D(dst, dpitch, src, spitch, width_bytes, height));
}

void set2D(void* ptr, std::size_t pitch, int value, std::size_t width_bytes, std::size_t height, Stream& stream) {
  if (stream.isNull() && !useOpenCV()) countBlocking(stream);
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) {
    LW_CUDA_CHECK(cudart::memset2DAsync(ptr, pitch, value, width_bytes, height, stream.cudaPtr()));
    if (stream.isNull()) LW_CUDA_CHECK(cudart::streamSynchronize(nullptr));
    return;
  }
#endif
  // Reported as a write with no source, like memset.
  if (width_bytes <= pitch) hazard::onCopy("set", stream, ptr, span(pitch, width_bytes, height), nullptr, 0);
  LW_CUDA_CHECK(hostMemset2D(ptr, pitch, value, width_bytes, height));
}

namespace {
// Set to 0 or 1 once read, or by setShuffleThreads.
std::atomic<int> g_shuffle{-1};  // -1: not read from the environment yet
std::atomic<unsigned> g_launch_seed{0};
}  // namespace

// The environment is read lazily: unset, empty or "0" is off, anything else on. compare_exchange
// keeps a value set by setShuffleThreads before the first read, and the reload returns whichever
// value won.
bool shuffleThreads() {
  int v = g_shuffle.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* env = std::getenv("LUMAWEAVE_SHUFFLE_THREADS");
    v = (env && *env && std::string(env) != "0") ? 1 : 0;
    int expected = -1;
    g_shuffle.compare_exchange_strong(expected, v);
    v = g_shuffle.load();
  }
  return v == 1;
}

void setShuffleThreads(bool on) { g_shuffle.store(on ? 1 : 0); }

// Returns 1 on the first call, 2 on the next, and so on; shared by all threads.
unsigned nextLaunchSeed() { return g_launch_seed.fetch_add(1, std::memory_order_relaxed) + 1u; }

}  // namespace detail

}  // namespace cuda
}  // namespace lumaweave
