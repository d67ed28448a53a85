// Ctrl-C (SIGINT) and a service manager's stop (SIGTERM) end the programs between frames, so
// writers are closed and outputs finished; a second signal ends the program at once.
#pragma once

namespace lwapps {

// Installs the handlers (a signal that was ignored when the program started, as for a
// background job, stays ignored).
void catchInterrupts();
// The signal received so far, or 0.
int interrupted();
// 128 + the signal, the status a shell expects from a program ended by it.
int interruptedStatus();

}  // namespace lwapps
