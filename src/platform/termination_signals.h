// Termination requests (SIGTERM, SIGINT, SIGHUP) noted for a front door to act on in its own time.
// A signal handler can do almost nothing safely, so it only writes the signal's number into a pipe:
// the front door polls fd() beside its other inputs and takes the signals in arrival order.
//
// The harness watches from its start; the desktop shell, whose GLib main loop takes these signals
// while it runs, watches from the moment that loop has ended, so a request that comes during the
// shutdown is still honoured once the shutdown is done (exit 128 + signal, no new image).
#pragma once

#include <optional>

namespace termination_signals {

// Installs the handlers (replacing whatever was installed for these signals); the pipe is made
// once. False when the pipe could not be made (errno says why): nothing is installed then.
bool watch();

// The pipe's read end, readable while a noted signal waits to be taken; -1 before watch().
int fd();

// The oldest noted signal not yet taken, if any. Never blocks.
std::optional<int> take();

}  // namespace termination_signals
