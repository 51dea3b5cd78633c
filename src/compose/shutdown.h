// The shutdown sequence both front doors run once they have stopped taking commands (a quit, a
// termination signal, a restart): the background services stop (the newest first) and the
// application counts as shutting down; the process groups of the runs' agents end (SIGTERM, a grace
// period, SIGKILL), and a finalisation already under way gets a few seconds more for its git; then
// the process groups of every other child end, the runtime joins its threads (work that has not
// started is dropped and its callers are answered that the application is shutting down), and the
// store is closed so that its database file holds everything. Each step writes a "[Shutdown]" trace
// line.
//
// The runs the shutdown cuts short are not finalised: each is left as it was (journal, unfinalised
// ledger row, worktree, branch and sandbox), and the next start (or the restarted image's set-up)
// finalises it from its journal, resumes it or parks it, exactly as after a crash.
//
// Call it from a thread that is not one of the runtime's own; a second call does nothing more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_handle.h"

namespace app_setup {

void run_shutdown(app::AppHandle& app);

// How long a front door waits for its shutdown before it gives up on a call that does not end.
inline constexpr std::chrono::seconds kShutdownBound{10};

// Bounds the shutdown that runs while it exists: a call blocked in work that never returns (a
// pattern match, a read, a wait that ignores the stop) would otherwise keep the process alive after
// a termination request. When the bound passes first, it writes a "[Shutdown]" line and ends the
// process at once with exit_code; the store's committed transactions are already on disk.
class ShutdownDeadline {
 public:
  // When the bound passes, a termination request noted during the shutdown (termination_signals)
  // names the exit code (128 + signal) in place of exit_code.
  ShutdownDeadline(std::chrono::milliseconds bound, int exit_code);
  ~ShutdownDeadline();  // the shutdown finished in time: the watch ends
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watch_;
};

}  // namespace app_setup
