/*
 * Decides where an operation writes: into dst itself, or into a scratch image when dst overlaps
 * any input. Scratch images come from a per-thread cache that holds at most six images, each
 * tagged with its stream. The constructor must run before the work is queued and commit() after
 * it. commit() then moves the written image into dst and, on the scratch path, files dst's old
 * buffer in the cache for later reuse on that stream.
 */
#include "cuda/output_image.hpp"

#include <deque>

namespace lumaweave {
namespace cuda {
namespace detail {

namespace {

struct Cached {
  GpuMat image;
  void* stream;  // reused only on the stream that last used it: work there runs in order
};

constexpr std::size_t kCacheSize = 6;

std::deque<Cached>& cache() {
  thread_local std::deque<Cached> c;
  return c;
}

}  // namespace

bool sharesMemory(const GpuMat& a, const GpuMat& b) {
  if (a.empty() || b.empty()) return false;
  // The end is one past the last pixel of the last row, so padding after it does not count. For
  // example, 2 rows with step 64 and 10 pixels of 3 bytes end at data + 94.
  const uchar* a_end = a.data + a.step * (a.rows - 1) + a.cols * a.elemSize();
  const uchar* b_end = b.data + b.step * (b.rows - 1) + b.cols * b.elemSize();
  return a.data < b_end && b.data < a_end;
}

OutputImage::OutputImage(GpuMat& dst, cv::Size size, int type, std::initializer_list<const GpuMat*> inputs,
                         Stream& stream)
    : _dst(dst), _stream(stream.cudaPtr()) {
  // Null entries short-circuit the check; a single overlapping input is enough to switch to
  // scratch.
  for (const GpuMat* in : inputs) _scratch = _scratch || (in && sharesMemory(dst, *in));
  if (!_scratch) {
    dst.create(size, type);
    _out = dst;
    return;
  }
  auto& c = cache();
  for (auto it = c.begin(); it != c.end(); ++it) {
    // refcount 1: nobody but the cache holds it any more.
    if (it->stream == _stream && it->image.size() == size && it->image.type() == type && it->image.refcount() == 1) {
      _out = std::move(it->image);
      c.erase(it);
      return;
    }
  }
  _out.create(size, type);
}

void OutputImage::commit() {
  if (!_scratch) {
    _dst = _out;
    return;
  }
  auto& c = cache();
  // An empty dst, or one with refcount 0, is not put into the cache.
  if (!_dst.empty() && _dst.refcount() > 0) {
    c.push_back(Cached{_dst, _stream});
    // Drops the oldest entry so that no more than kCacheSize remain.
    if (c.size() > kCacheSize) c.pop_front();
  }
  _dst = _out;
}

}  // namespace detail
}  // namespace cuda
}  // namespace lumaweave
