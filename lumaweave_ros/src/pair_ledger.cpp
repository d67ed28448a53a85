/*
 * Counts the frames each camera delivers and keeps their unpaired stamps in per-camera queues.
 * Each emitted pair removes its own stamps and counts any older waiting stamps as dropped.
 */
#include "pair_ledger.hpp"

namespace lumaweave_ros {

// More waiting frames than this means the synchroniser let them go long ago.
constexpr std::size_t kMaxWaiting = 1000;

void PairLedger::received(int camera, const ros::Time& stamp) {
  std::lock_guard<std::mutex> lock(_mutex);
  ++_counts.frames_in[camera];
  _waiting[camera].push_back(stamp);
  // The cap evicts the oldest waiting stamp and counts it as dropped.
  if (_waiting[camera].size() > kMaxWaiting) {
    _waiting[camera].pop_front();
    ++_counts.dropped;
  }
}

void PairLedger::paired(const ros::Time& left, const ros::Time& right) {
  std::lock_guard<std::mutex> lock(_mutex);
  ++_counts.paired;
  consume(0, left);
  consume(1, right);
}

void PairLedger::consume(int camera, const ros::Time& stamp) {
  std::deque<ros::Time>& waiting = _waiting[camera];
  while (!waiting.empty() && waiting.front() < stamp) {
    waiting.pop_front();
    ++_counts.dropped;
  }
  // A pair stamp no longer waiting, for example one evicted by the cap, removes nothing.
  if (!waiting.empty() && waiting.front() == stamp) waiting.pop_front();
}

PairLedger::Counts PairLedger::counts() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _counts;
}

}  // namespace lumaweave_ros
