// The two graph nodes a launch stores for its message: the payloads the page drew, cleaned of its
// transient drawing state and stamped with the launch's workspace, thread, run and plan, and the
// assistant node rewritten as "failed_spawn" when the launch fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "launch/launch_records.h"
#include "launch/launch_request.h"

namespace agent_launch {

// Removes the page's transient top-level keys ("_optimistic", "_optimisticStatus",
// "_optimisticError", "_setupProgress", "_rollbackOnFail", "_terminalHoldUntil",
// "_terminalContentLength") from an object; anything else is left unchanged.
void strip_optimistic_ui_fields(common::Json& payload);

struct PersistedNodes {
  common::Json user;
  common::Json assistant;
  common::Json execution_data;  // a copy of the assistant's execution_data as stamped
};

// Both payloads from the request's userNode and assistantNode: stripped, workspace and thread
// keys set (null thread when none), createdAt kept only when it is a string, updatedAt stamped,
// the plan's meta merged into execution_data.meta of both, the assistant "pending" with its base
// commit and run keys (current_run_id, workspace_id, parentId, started_at, agent_id when given).
// Every stamp is now_millis as RFC 3339. Fails with "Node payload must be an object.",
// "Node execution_data must be an object." or "Node execution_data.meta must be an object.".
Result<PersistedNodes> build_persisted_nodes(const AgentLaunchRequest& request, const LaunchPlan& plan,
                                             int64_t now_millis);

// The assistant payload a failed launch leaves: stripped, "status" and
// execution_data.last_terminal_status "failed_spawn", execution_data.failure_reason the message,
// execution_data.meta.launch_request_id the requestId, "updatedAt" now. An execution_data that is
// not an object becomes {"meta": {}}, and so does a meta that is not an object; a payload that is
// not an object is replaced by {} first, so the node always records why it failed.
common::Json failed_spawn_payload(common::Json payload, std::string_view request_id, std::string_view message,
                                  int64_t now_millis);

}  // namespace agent_launch
