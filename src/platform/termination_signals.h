// Termination requests (SIGTERM, SIGINT, SIGHUP) noted for a front door to act on in its own time.
// A signal handler can do almost nothing safely, so it only writes the signal's number into a pipe:
// the front door polls fd() beside its other inputs and takes the signals in arrival order.
//
// Both front doors watch from their start to their exit: the harness polls fd() itself, the desktop
// shell from its GLib main loop while that runs and directly after it, so a request that comes
// during the shutdown is still honoured once the shutdown is done (exit 128 + signal, no new image).
//
// A restart hands the signals over to the new image (hand_over): one that comes too late for this
// image to act on stays pending through the exec, and the new image takes it once it watches.
#pragma once

#include <signal.h>

#include <optional>

namespace termination_signals {

// The signals watched.
sigset_t signal_set();

// Installs the handlers (replacing whatever was installed for these signals); the pipe is made
// once, and a signal an earlier watch of this process noted no longer holds a restart back
// (hand_over). Then unblocks the signals in the calling thread: a restart hands them over blocked,
// and one that came meanwhile is noted now. False when the pipe could not be made (errno says
// why): nothing is installed then.
bool watch();

// The pipe's read end, readable while a noted signal waits to be taken; -1 before watch().
int fd();

// The oldest noted signal not yet taken, if any. Never blocks.
std::optional<int> take();

// The last look before a restart replaces the process image. Blocks the signals in the calling
// thread, which then execs; from here on a signal that another thread of this process takes ends
// the process at once with 128 + the signal. Returns the first signal noted since watch(), whether
// or not it was taken: a front door that took a termination request is ending for it, and a restart
// asked for afterwards (already on its way when the request came) must not outlive it. The caller
// then exits for it. When none, a signal that comes from now on reaches no handler of the calling
// thread: it stays pending through the exec, and the new image takes it once it watches.
std::optional<int> hand_over();

}  // namespace termination_signals
