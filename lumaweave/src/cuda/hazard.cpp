/*
 * Implements the hazard checker with one process-wide Registry guarded by a mutex. Each stream has
 * a sequence counter and a vector clock. The registry's done clock holds what the host has waited
 * for and is joined into a stream's clock at each new operation, so host waits order later work on
 * every stream. A recorded event stores a snapshot of its stream's clock, and stream or host waits
 * on it join that snapshot in. Allocations are kept by base address with their last writer; onCopy
 * and KernelScope check against that record and then update it.
 */
#include "cuda/hazard.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "cuda/backend.hpp"

namespace lumaweave {
namespace cuda {
namespace detail {
namespace hazard {

namespace {

// stream id -> the last operation of that stream known to come before.
using Clock = std::map<int, std::uint64_t>;

// Takes the element-wise maximum, and an id missing from into starts at 0. Example: {1:5} joined
// with {1:3, 2:7} gives {1:5, 2:7}.
void join(Clock& into, const Clock& other) {
  for (const auto& kv : other) {
    std::uint64_t& v = into[kv.first];
    v = std::max(v, kv.second);
  }
}

// An absent id reads as 0. Sequence numbers start at 1, so 0 is below any write.
std::uint64_t at(const Clock& c, int id) {
  const auto it = c.find(id);
  return it == c.end() ? 0 : it->second;
}

struct StreamState {
  // Counts this stream's operations; the first one is 1.
  std::uint64_t seq = 0;
  Clock clock;  // includes its own id at seq
  std::string name;
};

struct Allocation {
  std::size_t bytes = 0;
  std::string what;
  int writer = 0;  // 0: nothing written through the device layer yet
  // The writer stream's seq at that write; check compares it with the reader's clock entry for the
  // writer.
  std::uint64_t write_seq = 0;
  std::string write_op;
};

struct Registry {
  std::mutex mutex;
  std::map<int, StreamState> streams;
  Clock done;  // what the host has seen complete
  // Keyed by event handle, each holding the clock snapshot taken when it was recorded. Recording
  // again overwrites the snapshot.
  std::map<const void*, Clock> events;
  // Keyed by base address as an integer, so upper_bound can find the allocation that contains any
  // address.
  std::map<std::uintptr_t, Allocation> allocations;
};

// Never destroyed: stage threads may still queue work while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// -1 means not yet decided, 0 off, 1 on.
std::atomic<int> g_enabled{-1};

StreamState& stateOf(Registry& r, const Stream& s) {
  StreamState& st = r.streams[StreamAccess::id(s)];
  // The name is copied from the stream while the stored one is still empty.
  if (st.name.empty()) st.name = StreamAccess::name(s);
  return st;
}

// The next operation of stream s: ordered after everything the host has seen complete.
std::uint64_t beginOp(Registry& r, const Stream& s, StreamState& st) {
  join(st.clock, r.done);
  // Example: with seq at 4 the next operation is 5, and the stream's own clock entry becomes 5.
  st.clock[StreamAccess::id(s)] = ++st.seq;
  return st.seq;
}

// upper_bound gives the first base above addr, so the entry before it is the only candidate. A
// zero-byte allocation counts as one byte so its base still matches. Example: base 1000 with 256
// bytes contains 1255 but not 1256.
Allocation* find(Registry& r, const void* p, std::uintptr_t* base = nullptr) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.allocations.upper_bound(addr);
  if (it == r.allocations.begin()) return nullptr;
  --it;
  if (addr >= it->first + std::max<std::size_t>(it->second.bytes, 1)) return nullptr;
  if (base) *base = it->first;
  return &it->second;
}

void check(Registry& r, const std::string& op, const Stream& s, const StreamState& st, const Allocation& a) {
  const int id = StreamAccess::id(s);
  // Passes when the buffer was never written, when it was written on this same stream (stream
  // order), or when this stream is ordered past that write. Example: written at seq 3 on stream 2;
  // a clock of {2:2} raises, and {2:3} after an event wait passes.
  if (a.writer == 0 || a.writer == id || at(st.clock, a.writer) >= a.write_seq) return;
  const std::string writer = r.streams[a.writer].name;
  CV_Error(cv::Error::StsError, "cross-stream hazard: " + op + " on " + st.name + " touches " + a.what +
                                    " (" + std::to_string(a.bytes) + " bytes) that " + a.write_op + " wrote on " +
                                    writer + ", with no event, stream wait or host wait between them");
}

void afterOp(Registry& r, const Stream& s, std::uint64_t seq) {
  // Null-stream operations are complete when they return, so the host counts them done at once.
  // Other streams become done only through waits.
  if (s.isNull()) r.done[StreamAccess::id(s)] = std::max(at(r.done, StreamAccess::id(s)), seq);  // complete on return
}

}  // namespace

// Decided on first use: on only on the emulated backend with LUMAWEAVE_HAZARD_CHECK set, non-empty
// and not "0". The compare-exchange keeps a value another thread or setEnabled stored first, and
// that value is what gets returned.
bool enabled() {
  int v = g_enabled.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* env = std::getenv("LUMAWEAVE_HAZARD_CHECK");
    v = activeBackend() == Backend::Emulated && env && *env && std::string(env) != "0" ? 1 : 0;
    int expected = -1;
    g_enabled.compare_exchange_strong(expected, v);
    v = g_enabled.load();
  }
  return v == 1;
}

// Cannot switch the checker on outside the emulated backend.
void setEnabled(bool on) { g_enabled.store(on && activeBackend() == Backend::Emulated ? 1 : 0); }

// Not gated by enabled(), so allocations are known if the checker is turned on later. Resetting
// the entry drops writer records left by an earlier buffer at the same address.
void onAllocate(const void* base, std::size_t bytes) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Allocation& a = r.allocations[reinterpret_cast<std::uintptr_t>(base)];
  a = Allocation();
  a.bytes = bytes;
  a.what = "a device buffer";
}

void onFree(const void* base) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.allocations.erase(reinterpret_cast<std::uintptr_t>(base));
}

// Only renames a known allocation; an unknown base is ignored.
void describe(const void* base, const std::string& what) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.allocations.find(reinterpret_cast<std::uintptr_t>(base));
  if (it != r.allocations.end()) it->second.what = what;
}

void onStreamWait(const Stream& s) {
  if (!enabled()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // After the host waited for the stream, everything that stream was ordered after is complete as
  // well, so its whole clock is joined into done.
  join(r.done, stateOf(r, s).clock);
}

// seq is not advanced, so the snapshot covers the stream's operations up to its current seq, plus
// what the host has seen complete.
void onEventRecord(const void* event, const Stream& s) {
  if (!enabled()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  StreamState& st = stateOf(r, s);
  join(st.clock, r.done);
  r.events[event] = st.clock;
}

void onStreamWaitEvent(const Stream& s, const void* event) {
  if (!enabled()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.events.find(event);
  // An event never recorded, or already destroyed, adds no order.
  if (it != r.events.end()) join(stateOf(r, s).clock, it->second);
}

void onEventWait(const void* event) {
  if (!enabled()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.events.find(event);
  if (it != r.events.end()) join(r.done, it->second);
}

void onEventDestroy(const void* event) {
  if (!enabled()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Later waits on this handle order nothing, and a new event at the same address starts fresh.
  r.events.erase(event);
}

void onDeviceWait() {
  if (!enabled()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Every known stream's clock is joined, as if the host had waited on each stream.
  for (const auto& kv : r.streams) join(r.done, kv.second.clock);
}

// One operation: it takes a new seq, checks both sides, then marks dst as written by this stream.
// A null pointer or zero size skips that side, and host pointers match no allocation.
void onCopy(const char* what, const Stream& s, void* dst, std::size_t dst_bytes, const void* src,
            std::size_t src_bytes) {
  if (!enabled()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  StreamState& st = stateOf(r, s);
  const std::uint64_t seq = beginOp(r, s, st);
  Allocation* from = src && src_bytes ? find(r, src) : nullptr;
  Allocation* to = dst && dst_bytes ? find(r, dst) : nullptr;
  if (from) check(r, what, s, st, *from);
  if (to) {
    check(r, what, s, st, *to);
    to->writer = StreamAccess::id(s);
    to->write_seq = seq;
    to->write_op = what;
  }
  afterOp(r, s, seq);
}

// Each pointer-sized word of the functor is treated as a possible pointer. Words inside an
// allocation count, each allocation once, and each is checked against its last write. A byte copy
// of every whole touched allocation is then taken outside the lock, for finish() to compare.
KernelScope::KernelScope(const char* kernel, const Stream& s, const void* functor, std::size_t functor_bytes)
    : _kernel(kernel), _stream(&s) {
  if (!enabled()) return;
  _active = true;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    StreamState& st = stateOf(r, s);
    join(st.clock, r.done);
    const std::string op = std::string("kernel '") + kernel + "'";
    // Every pointer-sized word of the functor that points into a device allocation.
    const auto* bytes = static_cast<const unsigned char*>(functor);
    // Trailing bytes shorter than a pointer are not scanned, and memcpy reads each word whatever
    // its alignment. Example: a 20-byte functor with 8-byte pointers is scanned at offsets 0 and 8
    // only.
    for (std::size_t off = 0; off + sizeof(void*) <= functor_bytes; off += sizeof(void*)) {
      const void* p = nullptr;
      std::memcpy(&p, bytes + off, sizeof p);
      std::uintptr_t base = 0;
      const Allocation* a = p ? find(r, p, &base) : nullptr;
      if (!a) continue;
      const void* b = reinterpret_cast<const void*>(base);
      // Two views of one buffer give a single entry.
      if (std::any_of(_touched.begin(), _touched.end(), [b](const Touched& t) { return t.base == b; })) continue;
      check(r, op, s, st, *a);
      _touched.push_back(Touched{b, a->bytes, {}});
    }
  }
  for (Touched& t : _touched) {
    const auto* p = static_cast<const unsigned char*>(t.base);
    t.before.assign(p, p + t.bytes);
  }
}

// Does nothing after the first call, or if the checker was off at construction. A buffer is marked
// written only if its bytes changed, so a kernel that stores identical values is not recorded as a
// writer. The seq is taken here, after the kernel.
void KernelScope::finish() {
  if (!_active) return;
  _active = false;
  std::vector<const void*> written;
  for (const Touched& t : _touched)
    if (std::memcmp(t.base, t.before.data(), t.bytes) != 0) written.push_back(t.base);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  StreamState& st = stateOf(r, *_stream);
  const std::uint64_t seq = beginOp(r, *_stream, st);
  for (const void* b : written) {
    const auto it = r.allocations.find(reinterpret_cast<std::uintptr_t>(b));
    // An allocation freed while the kernel ran is skipped.
    if (it == r.allocations.end()) continue;
    it->second.writer = StreamAccess::id(*_stream);
    it->second.write_seq = seq;
    it->second.write_op = std::string("kernel '") + _kernel + "'";
  }
  afterOp(r, *_stream, seq);
}

}  // namespace hazard
}  // namespace detail
}  // namespace cuda
}  // namespace lumaweave
