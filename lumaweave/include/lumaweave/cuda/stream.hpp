// Streams and events: the subset of cv::cuda::Stream / cv::cuda::Event the library needs.
// Work queued on a stream runs in order; the null stream means "complete when the call
// returns" and waits for its own work only. On the host and emulated backends every operation
// runs on the calling thread as it is queued, so streams and events are always complete there.
#pragma once

#include <memory>

namespace lumaweave {
namespace cuda {

class Event;
namespace detail {
struct StreamAccess;
}

class Stream {
 public:
  Stream();  // a new asynchronous stream (a real CUDA stream on the cuda backend)
  ~Stream();
  Stream(const Stream&) = default;
  Stream& operator=(const Stream&) = default;

  // The default stream; work queued on it is complete when the call returns.
  static Stream& Null();

  void waitForCompletion();  // waits for this stream only, never for the whole device
  bool queryIfComplete() const;
  void waitEvent(const Event& event);  // later work on this stream waits for the event
  bool isNull() const { return _impl == nullptr; }
  void* cudaPtr() const;  // the cudaStream_t, nullptr for the null stream and off the cuda backend

 private:
  friend struct detail::StreamAccess;
  struct Impl;
  struct NullTag {};
  explicit Stream(NullTag) {}
  std::shared_ptr<Impl> _impl;
};

class Event {
 public:
  enum CreateFlags { DEFAULT = 0x00, BLOCKING_SYNC = 0x01, DISABLE_TIMING = 0x02, INTERPROCESS = 0x04 };

  explicit Event(CreateFlags flags = DEFAULT);
  ~Event();
  Event(const Event&) = default;
  Event& operator=(const Event&) = default;

  void record(Stream& stream = Stream::Null());  // marks the point reached by the stream's queued work
  bool queryIfComplete() const;
  void waitForCompletion();
  // Milliseconds between two recorded events (timing events only; 0 off the cuda backend).
  static float elapsedTime(const Event& start, const Event& end);
  void* cudaPtr() const;

 private:
  friend struct detail::StreamAccess;
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace cuda
}  // namespace lumaweave
