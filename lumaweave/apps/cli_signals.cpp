/*
 * The handler only records the first SIGINT or SIGTERM in a sig_atomic_t flag, which the programs
 * poll through interrupted() between frames. A second signal restores the default action and
 * raises it again, which ends the process. runInterruptible moves a blocking call onto a worker
 * thread and checks both its future and the flag every 20 ms, so the main thread can end the
 * process without waiting for the call to finish.
 */
#include "cli_signals.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <initializer_list>
#include <iostream>
#include <thread>

namespace lwapps {

namespace {

volatile std::sig_atomic_t g_signal = 0;

void onSignal(int sig) {
  if (g_signal != 0) {  // asked twice: stop now
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  g_signal = sig;
}

}  // namespace

void catchInterrupts() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART, system calls interrupted by the handler resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

int interrupted() { return g_signal; }

int interruptedStatus() { return 128 + g_signal; }

void runInterruptible(const std::function<void()>& fn, const std::function<void()>& on_interrupt) {
  std::packaged_task<void()> task(fn);
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (!interrupted()) continue;
    on_interrupt();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // The worker is still inside the call: no destructor may run under it, so no exit().
    std::_Exit(interruptedStatus());
  }
  worker.join();
  done.get();
}

}  // namespace lwapps
