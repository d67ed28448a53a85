// Accounting of the frames the pairing received, paired and dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include <ros/time.h>

namespace lumaweave_ros {

// The synchroniser drops frames it cannot pair without telling anyone. It emits pairs in time
// order, so a frame older than a pair just emitted that is still waiting in the ledger can
// never be paired: it is counted as dropped then.
class PairLedger {
 public:
  struct Counts {
    uint64_t frames_in[2] = {0, 0};
    uint64_t paired = 0;
    uint64_t dropped = 0;
  };

  void received(int camera, const ros::Time& stamp);
  void paired(const ros::Time& left, const ros::Time& right);
  Counts counts() const;

 private:
  void consume(int camera, const ros::Time& stamp);

  mutable std::mutex _mutex;
  std::deque<ros::Time> _waiting[2];
  Counts _counts;
};

}  // namespace lumaweave_ros
