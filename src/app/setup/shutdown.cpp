#include "app/setup/shutdown.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "db/store.h"
#include "log/logging.h"
#include "login/readiness_coordinator.h"
#include "runtime/child_groups.h"

namespace app_setup {

namespace {

// Closes the store: the write-ahead log is copied into the database file, so that after a clean
// exit the file holds everything; later store calls fail with the store's closed text.
Status close_store(const app::AppHandle& app) {
  auto store = app.try_state<db::Store>();
  if (!store) return {};
  return store->close();
}

// Account checks run on threads of their own and end soon once their children are gone. A check
// that started its child just as the groups ended has that child stopped on the next pass. They
// must end before the store closes and before the process exits under them.
void wait_for_account_checks() {
  constexpr auto kPass = std::chrono::milliseconds(500);
  for (int pass = 0; pass < 8; ++pass) {
    if (login_profiles::wait_for_readiness_checks(kPass)) return;
    child_groups::end_child_process_groups();
  }
  logging::backend_log("[Shutdown] An account check is still running; going on without it");
}

}  // namespace

void run_shutdown(app::AppHandle& app) {
  logging::backend_log("[Shutdown] Stopping background services");
  app.stop_services();
  size_t groups = child_groups::end_child_process_groups();
  logging::backend_log("[Shutdown] Ended child process groups count=" + std::to_string(groups));
  wait_for_account_checks();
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
