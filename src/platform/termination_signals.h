// Termination requests (SIGTERM, SIGINT, SIGHUP) taken by a front door in its own time.
//
// The signals stay blocked in every thread of the process, from a front door's first line (hold)
// to its exit: a request waits, pending for the process, until the front door takes it through a
// signalfd (fd(), take()) that it polls beside its other inputs. No thread ever takes one on its
// own, so none can be lost with a thread that ends, and one that comes during a restart's exec
// stays pending for the new image.
//
// Both front doors watch from their start to their exit: the harness polls fd() itself, the desktop
// shell from its GLib main loop while that runs and directly after it, so a request that comes
// during the shutdown is still honoured once the shutdown is done (exit 128 + signal, no new image).
//
// A thread that unblocks the signals all the same (one a library starts with its own mask) finds a
// handler that blocks them in that thread and sends the request back to the process, where it waits
// for the front door like any other. A request sent to one thread alone (tgkill) waits on that
// thread, out of the signalfd's sight: a thread of watch()'s looks at every thread's own pending
// set five times a second and sends each request it finds there once to the process. One sent to a
// thread that ends before that look is lost with the thread.
//
// Children must not inherit the blocked set: every way of starting one resets the child's mask and
// actions (reset_signals_in_child, or reset_signals_at_spawn for posix_spawn).
#pragma once

#include <signal.h>
#include <spawn.h>

#include <optional>

namespace termination_signals {

// The signals watched.
sigset_t signal_set();

// Blocks the signals in the calling thread, for a front door's first line (not a child's: the
// process mode that runs a child is chosen before): every thread started afterwards inherits the
// mask, so a request waits for the front door to take it. A new image after a restart starts with
// them blocked too.
void hold();

// Blocks the signals in the calling thread (as hold does), makes the signalfd once, installs the
// handler for threads that unblock them and starts, once, the thread that passes requests sent to
// one thread on to the process. A signal an earlier watch of this process noted no longer
// holds a restart back (hand_over). False when the signalfd could not be made (errno says why).
bool watch();

// The descriptor a front door polls: readable while a request is pending. -1 before watch().
int fd();

// The oldest pending request, taken. Never blocks; none after hand_over, whose requests are the new
// image's.
std::optional<int> take();

// The last look before a restart replaces the process image. Returns the first signal noted since
// watch() (taken by the front door, or pending now, which it takes): a front door that took a
// termination request is ending for it, and a restart asked for afterwards (already on its way when
// the request came) must not outlive it. The caller then exits for it. When none, a request that
// comes from now on is the new image's: nothing in this image takes it, it stays pending through
// the exec, and the new image takes it once it watches.
std::optional<int> hand_over();

// After hand_over, for a caller whose image could not be replaced after all: the first signal that
// came for the new image, taken; none when none came.
std::optional<int> take_handed_over();

// Every program the application starts begins with no signal blocked and every signal at its
// default action, whatever the application blocks, catches or ignores, and whatever signal arrives
// while the program starts. Each way of starting one takes one of these two:

// For a child between fork and exec (async-signal-safe): every action back to the default first,
// then an empty mask. In that order, a signal sent to the group meanwhile never runs the
// application's handler in the child (which would block the signals again there): it is taken at
// its default action, as the program would take it.
void reset_signals_in_child();

// For posix_spawn: the attributes' flags gain an empty mask and the default action of every signal,
// which the spawn sets in the child in the same order as reset_signals_in_child.
void reset_signals_at_spawn(posix_spawnattr_t& attributes);

}  // namespace termination_signals
