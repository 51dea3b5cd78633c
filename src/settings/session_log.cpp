#include "settings/session_log.h"

#include <cstdio>
#include <cstdlib>

#include "db/store.h"
#include "db/telemetry/telemetry.h"

namespace settings {

Status log_event(const app::AppHandle& app, std::string_view session_id, std::string_view event_type,
                 std::string_view data) {
  auto store = app.try_state<db::Store>();
  if (!store) {
    std::fputs("settings::log_event called before the store was managed\n", stderr);
    std::abort();
  }
  return store->write([&](db::Tx& tx) { return db::telemetry::log_event(tx, session_id, event_type, data); });
}

}  // namespace settings
