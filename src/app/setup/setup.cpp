/*
 * Starts logging, opens the telemetry database and registers it with the app, stopping at the
 * first failure.
 */
#include "app/setup/setup.h"

#include "app/logging.h"
#include "db/telemetry_db.h"

namespace app_setup {

Status run_setup(app::AppHandle& app) {
  TRY(logging::init_logging(app));
  auto db = TRY(db::TelemetryDb::open(app.dirs().data_dir, app.clock_ptr()));
  app.manage(db);
  return {};
}

}  // namespace app_setup
