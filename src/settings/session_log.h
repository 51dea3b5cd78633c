// The session event log as background services write it: through the store their caller hands in.
#pragma once

#include <string_view>

#include "common/result.h"

namespace db {
class Store;
}

namespace settings {

// Appends one event to the session's log (creating the session row when missing).
Status log_event(db::Store& store, std::string_view session_id, std::string_view event_type, std::string_view data);

}  // namespace settings
