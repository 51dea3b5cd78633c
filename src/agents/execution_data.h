// Readers of an assistant node's execution data (the "execution_data" object of its payload, whose
// "meta" object holds the run's metadata), and the run's telemetry session status.
//
// A value counts only when it is a JSON string that is not blank; it is returned as stored, not
// trimmed. Of a group of alternative keys the first present one decides, even when its value does
// not count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/json.h"

namespace db {
class Store;
}

namespace agents {

// "parentId", else "parent_id".
std::optional<std::string> parent_id_from_execution_data(const common::Json& execution_data);
// "workspace_id", else "workspaceId".
std::optional<std::string> workspace_id_from_execution_data(const common::Json& execution_data);
// execution_data["meta"][key]; none when "meta" is missing or not an object.
std::optional<std::string> string_from_execution_meta(const common::Json& execution_data, std::string_view key);

// Sets the telemetry session row of session_id (the assistant node id) to status, with repo_path
// when given. A store failure is logged ("[RCSTRM] local_session_status_update_failed ...") and
// changes nothing else; a null store counts as a failure.
void update_local_session_status(db::Store* store, std::string_view session_id, std::string_view status,
                                 const std::optional<std::string>& repo_path);

}  // namespace agents
