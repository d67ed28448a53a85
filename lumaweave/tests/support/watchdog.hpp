// Ends the test process with a failure when a test does not finish in time: a deadlock in the
// code under test must fail the run, not hang it (a std::future's destructor would wait forever).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace lwtest {

class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex _mutex;
  std::condition_variable _cond;
  bool _done = false;
  std::thread _thread;
};

}  // namespace lwtest
