// Internal: the cross-stream hazard checker of the emulated backend.
//
// On a GPU, work on two streams runs in any order unless an event, a stream wait or a host wait
// orders it; the emulated backend runs everything as it is queued, so a missing order would pass
// here and race on a board. The checker makes it fail instead: every device allocation remembers
// the stream and the operation that last wrote it, every stream knows (as a vector clock) up to
// which point of every other stream it is ordered, and an operation that touches an allocation
// whose last write it is not ordered after raises cv::Exception naming the buffer, both streams
// and both operations.
//
// A kernel's buffers are found from the pointers in its functor (its image views and arrays);
// what it wrote, by comparing those buffers before and after it ran. Copies and sets name theirs.
// On with LUMAWEAVE_HAZARD_CHECK=1 on the emulated backend (the emulated test run sets it).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumaweave {
namespace cuda {

class Stream;
class Event;

namespace detail {
namespace hazard {

bool enabled();
void setEnabled(bool on);  // for tests

// Allocation bookkeeping (every backend calls these; they cost nothing while the checker is off).
void onAllocate(const void* base, std::size_t bytes);
void onFree(const void* base);
void describe(const void* base, const std::string& what);  // e.g. "CV_8UC3 1920x1080 image"

// Ordering.
void onStreamWait(const Stream& s);  // the host waited for the stream
void onEventRecord(const void* event, const Stream& s);
void onStreamWaitEvent(const Stream& s, const void* event);
void onEventWait(const void* event);  // the host waited for the event
void onEventDestroy(const void* event);
void onDeviceWait();

// One copy or set on a stream: reads src (may be null or host memory), writes dst.
void onCopy(const char* what, const Stream& s, void* dst, std::size_t dst_bytes, const void* src,
            std::size_t src_bytes);

// A kernel launch: checks the buffers found in the functor's bytes and, once the kernel ran,
// records which of them it changed. Construct before the kernel runs, finish() after.
class KernelScope {
 public:
  KernelScope(const char* kernel, const Stream& s, const void* functor, std::size_t functor_bytes);
  void finish();

 private:
  struct Touched {
    const void* base;
    std::size_t bytes;
    std::vector<unsigned char> before;
  };
  const char* _kernel;
  const Stream* _stream;
  std::vector<Touched> _touched;
  bool _active = false;
};

}  // namespace hazard
}  // namespace detail
}  // namespace cuda
}  // namespace lumaweave
