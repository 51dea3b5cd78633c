/*
 * Turns the request's two node payloads into the records to store, and a stored assistant payload
 * into its failed form. build_persisted_nodes works on copies, so a failure leaves the request as
 * it was; it strips first, then stamps scope and times, and merges the plan's meta before it
 * touches execution_data. failed_spawn_payload cannot report an error and repairs bad shapes
 * instead.
 */
#include "launch/persisted_nodes.h"

#include <array>

#include "common/json_members.h"
#include "common/time_format.h"
#include "launch/node_payload.h"

namespace agent_launch {

using common::Json;

namespace {

using common::json_or_null;

constexpr std::array<std::string_view, 7> kOptimisticKeys = {
    "_optimistic",     "_optimisticStatus", "_optimisticError",      "_setupProgress",
    "_rollbackOnFail", "_terminalHoldUntil", "_terminalContentLength"};

void set_scope(Json& payload, const AgentLaunchRequest& request) {
  // Overwrites whatever scope the payload carried; both spellings of the thread key are set so
  // that they agree.
  payload["workspaceId"] = request.workspace_id;
  payload["threadId"] = json_or_null(request.thread_id);
  payload["thread_id"] = json_or_null(request.thread_id);
}

void stamp_times(Json& payload, const std::string& now) {
  auto created = payload.find("createdAt");
  // A numeric createdAt such as 1700 is replaced by the text of now.
  if (created == payload.end() || !created->is_string()) payload["createdAt"] = now;
}

}  // namespace

void strip_optimistic_ui_fields(Json& payload) {
  if (!payload.is_object()) return;
  for (std::string_view key : kOptimisticKeys) payload.erase(std::string(key));
}

Result<PersistedNodes> build_persisted_nodes(const AgentLaunchRequest& request, const LaunchPlan& plan,
                                             int64_t now_millis) {
  Json user = request.user_node;
  Json assistant = request.assistant_node;
  if (!user.is_object() || !assistant.is_object()) return fail("Node payload must be an object.");
  strip_optimistic_ui_fields(user);
  strip_optimistic_ui_fields(assistant);
  set_scope(user, request);
  set_scope(assistant, request);
  assistant["status"] = "pending";
  assistant["base_commit_sha"] = request.base_commit;
  assistant["base_selected_from_node_id"] = json_or_null(request.base_node_id);

  // One text serves every stamp, so a new node's createdAt equals its updatedAt.
  const std::string now = common::rfc3339_millis(now_millis);
  stamp_times(user, now);
  stamp_times(assistant, now);
  user["updatedAt"] = now;
  assistant["updatedAt"] = now;

  TRY(merge_meta(user, plan.meta));
  TRY(merge_meta(assistant, plan.meta));

  Json& data = assistant["execution_data"];  // an object: merge_meta checked it
  data["current_run_id"] = request.run_id;
  data["workspace_id"] = request.workspace_id;
  data["parentId"] = request.user_node_id;
  data["started_at"] = now;
  if (request.agent_id) data["agent_id"] = *request.agent_id;

  // Copied while `data` still refers into `assistant`, which the next line moves from.
  Json execution_data = data;
  return PersistedNodes{std::move(user), std::move(assistant), std::move(execution_data)};
}

Json failed_spawn_payload(Json payload, std::string_view request_id, std::string_view message, int64_t now_millis) {
  if (!payload.is_object()) payload = Json::object();
  strip_optimistic_ui_fields(payload);
  payload["status"] = "failed_spawn";
  payload["updatedAt"] = common::rfc3339_millis(now_millis);
  // Indexing adds a null when the key is missing, so the check below covers missing and mistyped
  // values alike; "meta" works the same way.
  Json& data = payload["execution_data"];
  if (!data.is_object()) data = Json{{"meta", Json::object()}};
  if (!data["meta"].is_object()) data["meta"] = Json::object();
  data["last_terminal_status"] = "failed_spawn";
  data["failure_reason"] = message;
  data["meta"]["launch_request_id"] = request_id;
  return payload;
}

}  // namespace agent_launch
