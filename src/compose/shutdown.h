// The shutdown sequence both front doors run once they have stopped taking commands: the
// background services stop (the newest first), the process groups of the application's children
// end (SIGTERM, a grace period, SIGKILL), the runtime joins its threads (work that has not started
// is dropped and its callers are answered that the application is shutting down), and the store is
// closed so that its database file holds everything. Each step writes a "[Shutdown]" trace line.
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
