#include "compose/shutdown.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "agents/agent_state.h"
#include "app/async_runtime.h"
#include "common/owned_threads.h"
#include "db/store.h"
#include "log/logging.h"
#include "process/child_groups.h"

namespace app_setup {

namespace {

// Closes the store: the write-ahead log is copied into the database file, so that after a clean
// exit the file holds everything; later store calls fail with the store's closed text.
Status close_store(const app::AppHandle& app) {
  auto store = app.try_state<db::Store>();
  if (!store) return {};
  return store->close();
}

// Waits in passes of half a second, eight at most, until ended_within answers that every thread of
// one kind has ended. Such threads end soon once their children are gone; a child started just as
// the groups ended is stopped between passes. They write to the store, so they must end before it
// closes and before the process exits under them. Logs "{what} is still running" when the passes
// were not enough.
void wait_in_passes(const std::function<bool(std::chrono::milliseconds)>& ended_within, std::string_view what) {
  constexpr auto kPass = std::chrono::milliseconds(500);
  for (int pass = 0; pass < 8; ++pass) {
    if (ended_within(kPass)) return;
    child_groups::end_child_process_groups();
  }
  logging::backend_log("[Shutdown] " + std::string(what) + " is still running; going on without it");
}

}  // namespace

void run_shutdown(app::AppHandle& app) {
  logging::backend_log("[Shutdown] Stopping background services");
  app.stop_services();
  size_t groups = child_groups::end_child_process_groups();
  logging::backend_log("[Shutdown] Ended child process groups count=" + std::to_string(groups));
  // A run whose group just ended (or that was still starting) is finished by its exit handler,
  // which the executor runs: the executor must not stop before it has, or the run is left unended
  // (and parked at the next start) although its child is gone.
  if (auto registry = app.try_state<agents::AgentState>())
    wait_in_passes([&](std::chrono::milliseconds pass) { return registry->runs_in_flight.wait_idle_for(pass); },
                   "A run's end");
  // The threads started beside the executors: account checks, a run's lifecycle and finalisation,
  // a terminal's wait for its shell, a wait for a child.
  wait_in_passes(common::owned_threads::join_all, "A background thread");
  app.runtime().shutdown();
  if (Status closed = close_store(app); !closed)
    logging::backend_log("[Shutdown] Closing the store failed: " + closed.error());
  logging::backend_log("[Shutdown] Done");
}

ShutdownDeadline::ShutdownDeadline(std::chrono::milliseconds bound, int exit_code)
    : watch_([this, bound, exit_code] {
        std::unique_lock lock(mutex_);
        if (finished_.wait_for(lock, bound, [this] { return done_; })) return;
        logging::backend_log("[Shutdown] A call is still running after " + std::to_string(bound.count()) +
                             " ms; exiting without waiting for it");
        std::fflush(nullptr);
        ::_exit(exit_code);
      }) {}

ShutdownDeadline::~ShutdownDeadline() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  finished_.notify_one();
  watch_.join();
}

}  // namespace app_setup
