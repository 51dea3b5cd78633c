// Output that a child's descendants hold open after the child itself has exited (a dev server or
// daemon an agent started, writing to the agent's standard output), read on to its end.
//
// One thread reads every such output for the whole process, however many children left one: a
// child whose output is held costs its open pipe ends and its unreaped leader, never a thread of its
// own. The thread runs only while something is held, and is one of the process's owned threads
// (common/owned_threads.h): once the shutdown has let go of every output it ends at once, and the
// shutdown's join of those threads waits for it. The leader stays unreaped until its output has
// ended, so its group stays among this process's group-leading children (child_groups.h) and the
// shutdown still ends it; then it is reaped.
//
// The stop never waits for held output: the shutdown lets go of all of it (let_go_all), and output
// handed over once the application's stop has begun (stop_gate.h) is let go at once. Letting go
// kills what is left of the leader's group (SIGKILL: the shutdown has ended the groups already),
// closes the pipes (a descendant in a session of its own runs on and finds them closed) and reaps
// the leader; the sink gets nothing more.
#pragma once

#include <cstddef>
#include <memory>

#include "process/child_process.h"
#include "process/child_pump.h"

namespace held_output {

// The owner's hold on one handed-over output. Its calls never block.
class Reading {
 public:
  // While held, the output is not read (its writers block on the full pipe), as the pump holds it
  // while too many read lines wait for their handlers.
  void hold(bool held);
  // Ends the output as a stop does: kills what is left of the leader's group, hands sink the end of
  // each stream still open, closes the pipes and reaps the leader.
  void stop();

  struct Requests;
  explicit Reading(std::shared_ptr<Requests> requests) : requests_(std::move(requests)) {}

 private:
  std::shared_ptr<Requests> requests_;
};

// Takes over an exited, unreaped leader with the output pipes it still has open (child_pump's
// output_left_open), and reads them: sink gets every chunk and each stream's end (ByteSink), on the
// reading thread, one call at a time. When every stream has ended, the leader is reaped and sink is
// dropped. held starts the output held (Reading::hold). A sink that throws ends the output as stop
// does, without the streams' ends. Once the stop has begun, lets go of the output at once.
std::shared_ptr<Reading> adopt(child_process::Child leader, child_pump::ByteSink sink, bool held = false);

// Lets go of every held output, as above, and returns once no sink runs any more: the shutdown's
// step after it has ended the children's groups. Returns how many outputs it let go of.
size_t let_go_all();

}  // namespace held_output
