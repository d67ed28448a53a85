/*
 * The constructor starts a thread that waits up to limit for the destructor to set _done. If time
 * runs out, it prints a failure and ends the process with _Exit(1), running no destructors.
 */
#include "support/watchdog.hpp"

#include <cstdio>
#include <cstdlib>

namespace lwtest {

Watchdog::Watchdog(std::chrono::seconds limit, std::string what) {
  _thread = std::thread([this, limit, what] {
    std::unique_lock<std::mutex> lock(_mutex);
    if (_cond.wait_for(lock, limit, [this] { return _done; })) return;
    std::fprintf(stderr, "FAILED: deadline of %lld s passed: %s (deadlock?)\n", (long long)limit.count(),
                 what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _done = true;
  }
  _cond.notify_all();
  _thread.join();
}

}  // namespace lwtest
