// Ctrl-C (SIGINT) and a service manager's stop (SIGTERM) end the programs between frames, so
// writers are closed and outputs finished; a second signal ends the program at once.
#pragma once

#include <functional>

namespace lwapps {

// Installs the handlers (a signal that was ignored when the program started, as for a
// background job, stays ignored).
void catchInterrupts();
// The signal received so far, or 0.
int interrupted();
// 128 + the signal, the status a shell expects from a program ended by it.
int interruptedStatus();

// Runs one long call that cannot stop half way (a library call with no frames to stop
// between) on its own thread, and waits for it. A signal during the call does not wait for it:
// on_interrupt (which must leave no output behind) runs, then the process ends at once with
// interruptedStatus(). The work is left unfinished, never half written, since nothing of it
// has reached a file yet. An exception of fn is rethrown here.
void runInterruptible(const std::function<void()>& fn, const std::function<void()>& on_interrupt);

}  // namespace lwapps
