/*
 * Records one session event through a single store write and hands that write's Status back to the
 * caller.
 */
#include "settings/session_log.h"

#include "db/store.h"
#include "db/telemetry/telemetry.h"

namespace settings {

Status log_event(db::Store& store, std::string_view session_id, std::string_view event_type, std::string_view data) {
  return store.write([&](db::Tx& tx) { return db::telemetry::log_event(tx, session_id, event_type, data); });
}

}  // namespace settings
