#include "cli_signals.hpp"

#include <csignal>
#include <initializer_list>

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
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

int interrupted() { return g_signal; }

int interruptedStatus() { return 128 + g_signal; }

}  // namespace lwapps
