// Streams and events. On the cuda backend they are CUDA streams and events; elsewhere work runs
// as it is queued, so there is nothing to wait for (waits are still counted, as on a device).
#include "lumaweave/cuda/stream.hpp"

#include <opencv2/core.hpp>

#include "cuda/backend.hpp"

namespace lumaweave {
namespace cuda {

#ifdef LUMAWEAVE_WITH_CUDA
namespace {
bool onDevice() { return activeBackend() == Backend::Cuda; }
}  // namespace
#endif

// ------------------------------------------------------------------------------------ Stream
struct Stream::Impl {
  void* handle = nullptr;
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
    if (!_impl->handle) LW_CUDA_CHECK(cudart::getLastError());
  }
#endif
}

Stream::~Stream() = default;

Stream& Stream::Null() {
  static Stream null_stream{NullTag{}};
  return null_stream;
}

void Stream::waitForCompletion() {
  detail::countStreamSynchronization();
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) LW_CUDA_CHECK(cudart::streamSynchronize(cudaPtr()));
#endif
}

bool Stream::queryIfComplete() const {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) return cudart::streamQuery(cudaPtr());
#endif
  return true;
}

void Stream::waitEvent(const Event& event) {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice() && event.cudaPtr()) LW_CUDA_CHECK(cudart::streamWaitEvent(cudaPtr(), event.cudaPtr()));
#endif
  (void)event;
}

void* Stream::cudaPtr() const { return _impl ? _impl->handle : nullptr; }

// ------------------------------------------------------------------------------------ Event
struct Event::Impl {
  void* handle = nullptr;
  bool timing = true;
  ~Impl() {
#ifdef LUMAWEAVE_WITH_CUDA
    cudart::eventDestroy(handle);
#endif
  }
};

Event::Event(CreateFlags flags) : _impl(std::make_shared<Impl>()) {
  _impl->timing = (flags & DISABLE_TIMING) == 0;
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
  (void)stream;
}

bool Event::queryIfComplete() const {
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) return cudart::eventQuery(_impl->handle);
#endif
  return true;
}

void Event::waitForCompletion() {
  detail::countStreamSynchronization();
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) LW_CUDA_CHECK(cudart::eventSynchronize(_impl->handle));
#endif
}

float Event::elapsedTime(const Event& start, const Event& end) {
  CV_Assert(start._impl->timing && end._impl->timing);
  float ms = 0.f;
#ifdef LUMAWEAVE_WITH_CUDA
  if (onDevice()) LW_CUDA_CHECK(cudart::eventElapsedTime(&ms, start._impl->handle, end._impl->handle));
#endif
  return ms;
}

void* Event::cudaPtr() const { return _impl->handle; }

}  // namespace cuda
}  // namespace lumaweave
