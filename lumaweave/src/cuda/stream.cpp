// Streams and events. On the cuda backend they are CUDA streams and events; elsewhere work runs
// as it is queued, so there is nothing to wait for (waits are still counted, as on a device).
#include "lumaweave/cuda/stream.hpp"

#include <opencv2/core.hpp>

#include <atomic>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "cuda/backend.hpp"
#include "cuda/hazard.hpp"

namespace lumaweave {
namespace cuda {

#ifdef LUMAWEAVE_WITH_CUDA
namespace {
// Evaluated at each call, so the choice follows activeBackend() at the moment the call is made.
bool onDevice() { return activeBackend() == Backend::Cuda; }
}  // namespace
#endif

namespace {
// Ids are shared by explicit streams and by the per-thread default streams, and start at 1, so
// every stream name is distinct.
std::atomic<int> g_next_stream_id{1};

// StreamAccess uses this when a Stream has no Impl, which gives each thread its own id and its own
// tally.
struct NullStreamOfThread {
  int id = g_next_stream_id.fetch_add(1);
  detail::StreamTally tally;
};
NullStreamOfThread& nullOfThread() {
  thread_local NullStreamOfThread n;
  return n;
}
}  // namespace

// ------------------------------------------------------------------------------------ Stream
struct Stream::Impl {
  void* handle = nullptr;
  int id = g_next_stream_id.fetch_add(1);
  detail::StreamTally tally;
  ~Impl() {
#ifdef LUMAWEAVE_WITH_CUDA
    cudart::streamDestroy(handle);
#endif
  }
};

Stream::Stream() : _impl(std::make_shared<Impl>()) {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) {
    _impl->handle = cudart::streamCreate();
    // streamCreate reports failure with a null handle; the runtime's last error is then passed to
    // LW_CUDA_CHECK.
    if (!_impl->handle) LW_CUDA_CHECK(cudart::getLastError());
  }
#endif
}

Stream::~Stream() = default;

Stream& Stream::Null() {
  // A function-local static, built on first use and shared by every thread.
  static Stream null_stream{NullTag{}};
  return null_stream;
}

void Stream::waitForCompletion() {
  // The wait is counted on every backend, before any device sync.
  detail::countStreamWait(*this);
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) LW_CUDA_CHECK(cudart::streamSynchronize(cudaPtr()));
#endif
  // The tracker is told only after the device sync, so it records completion once the work has
  // actually finished.
  detail::hazard::onStreamWait(*this);
}

bool Stream::queryIfComplete() const {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) return cudart::streamQuery(cudaPtr());
#endif
  // Off the device, queued work has already run. The query therefore always reports done, and it
  // counts as the host observing that.
  detail::hazard::onStreamWait(*this);  // the host learns that the stream is done
  return true;
}

void Stream::waitEvent(const Event& event) {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice() && event.cudaPtr()) LW_CUDA_CHECK(cudart::streamWaitEvent(cudaPtr(), event.cudaPtr()));
#endif
  // Reported even without a device or an event handle, so hazard tracking sees the same ordering
  // on every backend.
  detail::hazard::onStreamWaitEvent(*this, detail::StreamAccess::key(event));
}

// Null when the stream has no Impl or was created off the device.
void* Stream::cudaPtr() const { return _impl ? _impl->handle : nullptr; }

// ------------------------------------------------------------------------------------ Event
struct Event::Impl {
  void* handle = nullptr;
  // The constructor clears this for DISABLE_TIMING, and elapsedTime refuses any event without it.
  bool timing = true;
  ~Impl() {
#ifdef LUMAWEAVE_WITH_CUDA
    cudart::eventDestroy(handle);
#endif
    // Event keys are Impl addresses, which a later allocation could reuse, so the tracker must
    // forget this one.
    detail::hazard::onEventDestroy(this);
  }
};

Event::Event(CreateFlags flags) : _impl(std::make_shared<Impl>()) {
  _impl->timing = (flags & DISABLE_TIMING) == 0;
  // This check comes before any device event is created, so nothing needs releasing when it fails.
  if (flags & INTERPROCESS) CV_Error(cv::Error::StsNotImplemented, "Event: interprocess events are not supported");
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) {
    _impl->handle = cudart::eventCreate(_impl->timing, (flags & BLOCKING_SYNC) != 0);
    if (!_impl->handle) LW_CUDA_CHECK(cudart::getLastError());
  }
#endif
}

Event::~Event() = default;

void Event::record(Stream& stream) {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) LW_CUDA_CHECK(cudart::eventRecord(_impl->handle, stream.cudaPtr()));
#endif
  // Passes the Impl pointer, which is the same key that StreamAccess::key hands out.
  detail::hazard::onEventRecord(_impl.get(), stream);
}

bool Event::queryIfComplete() const {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) return cudart::eventQuery(_impl->handle);
#endif
  detail::hazard::onEventWait(_impl.get());  // the host learns that the event has passed
  return true;
}

void Event::waitForCompletion() {
  detail::countEventWait();
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) LW_CUDA_CHECK(cudart::eventSynchronize(_impl->handle));
#endif
  detail::hazard::onEventWait(_impl.get());
}

float Event::elapsedTime(const Event& start, const Event& end) {
  // Both events must have timing enabled. Off the device the result stays 0.
  CV_Assert(start._impl->timing && end._impl->timing);
  float ms = 0.f;
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) LW_CUDA_CHECK(cudart::eventElapsedTime(&ms, start._impl->handle, end._impl->handle));
#endif
  return ms;
}

void* Event::cudaPtr() const { return _impl->handle; }

// ------------------------------------------------------------------------------------ access
namespace detail {

StreamTally& StreamAccess::tally(const Stream& s) { return s._impl ? s._impl->tally : nullOfThread().tally; }

int StreamAccess::id(const Stream& s) { return s._impl ? s._impl->id : nullOfThread().id; }

std::string StreamAccess::name(const Stream& s) {
  if (s._impl) return "stream #" + std::to_string(s._impl->id);
  // thread_local, so the syscall runs once per thread; the OS thread id names the default stream
  // in messages.
  thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
  return "the default stream of thread " + std::to_string(tid);
}

// The Impl address serves as the event's identity in the hazard tracker and matches the pointer
// passed by record and the wait hooks.
const void* StreamAccess::key(const Event& e) { return e._impl.get(); }

}  // namespace detail

}  // namespace cuda
}  // namespace lumaweave
