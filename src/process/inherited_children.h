// The children a process image finds at its start. A process started afresh has none; an image
// that replaced another in the same process (a restart) inherits every child the image before it
// had started and not yet reaped, as a restart whose shutdown ran past its bound leaves them (an
// adapter whose wait never ended). Nothing of the new image waits for them: each of its waits
// names a child it started itself. Unreaped, every one of them stays a zombie for the rest of the
// process's life once it ends.
#pragma once

#include <cstddef>

namespace inherited_children {

// Reaps the children this process has now: those that have ended at once, the others as each
// ends, on a thread of its own that blocks every signal and goes once none is left or once
// stop_reaping is called. Call it once, at the image's start, before it starts any child: only the
// children found here are ever waited for, so no exit status of a child the image starts itself
// is taken from the wait that needs it.
void reap();

// Ends the reaping thread and joins it, without waiting for the children it still waits on (one
// the shutdown does not end, in a session of its own, may run for as long as it likes): they are
// left unreaped, for the process's end or the next image, which reaps them in its turn. Returns at
// once, with how many children it left. The shutdown calls it; so does the process's exit, should
// it come without a shutdown, so the thread never runs on into the exit.
size_t stop_reaping();

}  // namespace inherited_children
