// The stop gate: once the application's stop has begun (a quit, a termination signal, a restart),
// nothing new starts. The starting points ask it, so no caller has to:
//   - child_process::spawn refuses every child, so no git, agent, check or terminal starts;
//   - process_runner::run answers a child that ended unsuccessfully while the gate was closed (the
//     stop ended its group) with the stop's error, not with how it ended;
//   - the repository scheduler (git_workspace::with_repo_git_lock) runs no body that was waiting
//     for a repository's lock, so queued finalisations and worktree creations stay queued.
// Each refusal fails with kEndedByTheStop, which wrapping callers keep in their texts. A failure
// that carries it (ended_by_stop) is the stop's: no recorder stores it as a failure or a warning,
// and the work is left as it was for the next start, which completes it.
//
// The gate is the process's: children and repositories are. It is closed for as long as a Closure
// lives (the application holds one from the start of its stop until it is gone), so a test that
// stops one application in process leaves the next one's gate open.
//
// The stop's own clean-up (removing a stopped merge review's or a closed terminal's worktree) runs
// on a thread that holds a StopsOwnWork: that thread passes the gate.
#pragma once

#include <string_view>

#include "common/result.h"

namespace stop_gate {

// The one text of everything the stop refused or ended.
inline constexpr std::string_view kEndedByTheStop = "The application is shutting down.";

// Closes the gate while it lives. Closures nest: the gate opens when the last one goes.
class Closure {
 public:
  Closure();
  ~Closure();
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
};

// Lets the calling thread pass the closed gate while it lives: for the stop's own clean-up only.
class StopsOwnWork {
 public:
  StopsOwnWork();
  ~StopsOwnWork();
  StopsOwnWork(const StopsOwnWork&) = delete;
  StopsOwnWork& operator=(const StopsOwnWork&) = delete;
};

// True while a Closure lives: the stop has begun, and a failure seen from now on is the stop's.
bool stop_begun();

// Whether new work may start on this thread: fails with kEndedByTheStop once the stop has begun,
// unless the thread holds a StopsOwnWork.
Status check_open();

// The stop's error as a Result of any type.
std::unexpected<std::string> ended_by_the_stop();

// True when the error is the stop's: it carries kEndedByTheStop (as the refusals and the ends
// above give it, whatever the callers wrapped around it).
bool ended_by_stop(std::string_view error);

}  // namespace stop_gate
