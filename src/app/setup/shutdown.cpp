#include "app/setup/shutdown.h"

#include <string>

#include "db/telemetry_db.h"
#include "log/logging.h"
#include "runtime/child_groups.h"

namespace app_setup {

namespace {

// Copies the write-ahead log into the database file, so that after a clean exit the file holds
// everything. The connection itself closes with the last holder of the store.
Status close_store(const app::AppHandle& app) {
  auto store = app.try_state<db::TelemetryDb>();
  if (!store) return {};
  return store->with_connection(
      [](db::sqlite::Connection& connection) { return connection.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

}  // namespace

void run_shutdown(app::AppHandle& app) {
  logging::backend_log("[Shutdown] Stopping background services");
  app.stop_services();
  size_t groups = child_groups::end_child_process_groups();
  logging::backend_log("[Shutdown] Ended child process groups count=" + std::to_string(groups));
  app.runtime().shutdown();
  if (Status closed = close_store(app); !closed)
    logging::backend_log("[Shutdown] Closing the store failed: " + closed.error());
  logging::backend_log("[Shutdown] Done");
}

}  // namespace app_setup
