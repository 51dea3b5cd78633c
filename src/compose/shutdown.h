// The shutdown sequence both front doors run once they have stopped taking commands (a quit, a
// termination signal, a restart): the background services stop (the newest first) and the
// application counts as shutting down; the process groups of the runs' agents end (SIGTERM, a grace
// period, SIGKILL), and a finalisation already under way gets a few seconds more for its git; then
// the process groups of every other child end, output that descendants still hold open after their
// run's exit is let go of (held_output.h: never waited for), and so are the children an earlier
// image left (inherited_children.h: their reaping thread ends without waiting for them); the
// threads started beside the executors (common/owned_threads.h: a front door stops its call lane
// on one, so that the call running there answers first) get a few seconds to end, the runtime
// joins its threads (work that has not started is dropped and its callers are answered that the
// application is shutting down), and the store is closed so that its database file holds
// everything; what meets it closed after that (work the shutdown went on without) fails with the
// stop's text. Each step writes a "[Shutdown]" trace line.
//
// The runs the shutdown cuts short are not finalised: each is left as it was (journal, unfinalised
// ledger row, worktree, branch and sandbox), and the next start (or the restarted image's set-up)
// finalises it from its journal, resumes it or parks it, exactly as after a crash.
//
// Call it from a thread that is not one of the runtime's own; a second call does nothing more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_handle.h"

namespace app_setup {

void run_shutdown(app::AppHandle& app);

// Waits, with no bound of its own, until every thread started beside the executors (a run's
// lifecycle, the set-up, a wait for a child) has ended, ending the children they wait on every half
// second: such a thread may still use what the front door holds (the application handle, its state,
// a reply's destination), which must not be freed under it. Call it after run_shutdown, under a
// ShutdownDeadline, which ends the process should a thread never end.
void join_background_threads();

// How long a front door waits for its shutdown before it gives up on a call that does not end:
// kShutdownBound, or QUILLBAY_SHUTDOWN_SECONDS (1 to 3600) on a machine known to be slow or busy,
// where ending the children and finalisations in order takes longer; an unusable value is logged
// and ignored.
inline constexpr std::chrono::seconds kShutdownBound{10};
inline constexpr std::string_view kShutdownSecondsVariable = "QUILLBAY_SHUTDOWN_SECONDS";
std::chrono::seconds shutdown_bound();

// What a front door answers on the deadline's own thread when its bound passes, so that no call it
// read goes unanswered: before_ending runs first, before the process ends or its image is replaced
// (the calls it gives up on); if_no_new_image runs after it when the process ends without a new
// image, a restart's included (input read for the new image).
struct PastBoundAnswers {
  std::function<void()> before_ending;
  std::function<void()> if_no_new_image;
};

// Bounds the shutdown that runs while it exists: a call blocked in work that never returns (a
// pattern match, a read, a wait that ignores the stop) would otherwise keep the process alive after
// a termination request. When the bound passes first, it writes a "[Shutdown]" line, runs answers,
// kills every process group the image started (child_groups::kill_child_process_groups: a program
// deaf to SIGTERM ends at the bound at the latest) and ends the process at once with exit_code; the
// store's committed transactions are already on disk. Nothing the process holds is freed then, so
// the threads still running never find it gone.
class ShutdownDeadline {
 public:
  // When the bound passes, a termination request noted during the shutdown (termination_signals)
  // names the exit code (128 + signal) in place of exit_code.
  ShutdownDeadline(std::chrono::milliseconds bound, int exit_code, PastBoundAnswers answers = {});
  // A restart's shutdown: when the bound passes, the new image starts all the same with
  // restart_args and the carried input, when one is given (what it finds left running, it stops as
  // after a crash), unless a termination request came, which ends the process with 128 + the
  // signal (restart_unless_signalled).
  ShutdownDeadline(std::chrono::milliseconds bound, std::vector<std::string> restart_args, int carried_input = -1,
                   PastBoundAnswers answers = {});
  ~ShutdownDeadline();  // the shutdown finished in time: the watch ends
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

 private:
  // Waits for the end of the shutdown; when the bound passes first, ends the process with what
  // past_bound returns (or replaces its image) and never returns.
  void watch(std::chrono::milliseconds bound, const std::function<int()>& past_bound);

  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watch_;
};

}  // namespace app_setup
