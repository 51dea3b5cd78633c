// The children a process image finds at its start. A process started afresh has none; an image
// that replaced another in the same process (a restart) inherits every child the image before it
// had started and not yet reaped, as a restart whose shutdown ran past its bound leaves them (an
// adapter whose wait never ended). Nothing of the new image waits for them: each of its waits
// names a child it started itself. Unreaped, every one of them stays a zombie for the rest of the
// process's life once it ends.
#pragma once

namespace inherited_children {

// Reaps the children this process has now: those that have ended at once, the others as each
// ends, on a thread of its own that blocks every signal and goes once none is left. Call it at
// the image's start, before it starts any child: only the children found here are ever waited
// for, so no exit status of a child the image starts itself is taken from the wait that needs it.
void reap();

}  // namespace inherited_children
