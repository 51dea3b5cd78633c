// Termination requests (SIGTERM, SIGINT, SIGHUP) noted for a front door to act on in its own time.
// A signal handler can do almost nothing safely, so it only writes the signal's number into a pipe:
// the front door polls fd() beside its other inputs and takes the signals in arrival order.
//
// Both front doors watch from their start to their exit: the harness polls fd() itself, the desktop
// shell from its GLib main loop while that runs and directly after it, so a request that comes
// during the shutdown is still honoured once the shutdown is done (exit 128 + signal, no new image).
//
// A front door holds the signals from its first line until it watches (hold), as a new image finds
// them held after a restart: a request that comes while it starts waits for its watch instead of
// ending the process before any handler is installed.
//
// A restart hands the signals over to the new image (hand_over): one that comes too late for this
// image to act on stays pending through the exec, and the new image takes it once it watches.
#pragma once

#include <signal.h>

#include <optional>

namespace termination_signals {

// The signals watched.
sigset_t signal_set();

// Blocks the signals in the calling thread, for a front door's first line (not a child's: the
// process mode that runs a child is chosen before): one that comes before watch() stays pending,
// and watch() takes it. Threads started meanwhile keep them blocked.
void hold();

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
// thread, which then execs. Returns the first signal noted since watch(), whether or not it was
// taken: a front door that took a termination request is ending for it, and a restart asked for
// afterwards (already on its way when the request came) must not outlive it. The caller then exits
// for it. When none, a signal that comes from now on is the new image's, whichever thread of this
// one it reaches: another thread's handler passes it on to the calling thread, where it stays
// pending through the exec, and the new image takes it once it watches.
std::optional<int> hand_over();

// After hand_over, for a caller whose image could not be replaced after all: the first signal that
// came for the new image, taken; none when none came.
std::optional<int> take_handed_over();

}  // namespace termination_signals
