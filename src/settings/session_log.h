// The session event log as background services write it: through the application's managed store.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"

namespace settings {

// Appends one event to the session's log (creating the session row when missing). The store must
// be managed by the app already: the set-up registers it before any thread that logs events
// starts, so a call without it is a programming fault and ends the process.
Status log_event(const app::AppHandle& app, std::string_view session_id, std::string_view event_type,
                 std::string_view data);

}  // namespace settings
