// The launch's answer, and the checks that decide whether a request repeating a stored requestId
// is the same launch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "db/leases/leases.h"
#include "launch/launch_records.h"
#include "launch/launch_request.h"
#include "launch/run_start.h"

namespace agent_launch {

struct AgentLaunchResponse {
  std::string run_id;
  std::string user_node_id;
  std::string assistant_node_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch_name;
  std::optional<int64_t> pid;
  std::string initial_status;
  bool existing = false;  // answered from an earlier launch of the same requestId
  AgentLaunchContext launch_context;

  bool operator==(const AgentLaunchResponse&) const = default;
};

// {"runId", "userNodeId", "assistantNodeId", "worktreePath", "branchName", "pid", "initialStatus",
// "existing", "launchContext"} in this order; absent values are null.
constexpr auto describe(json_read::Tag<AgentLaunchResponse>) {
  using json_fields::field;
  using R = AgentLaunchResponse;
  return json_fields::record<R>({.name = "AgentLaunchResponse", .module_path = "agent_launch"},
                                field<"run_id">(&R::run_id), field<"user_node_id">(&R::user_node_id),
                                field<"assistant_node_id">(&R::assistant_node_id),
                                field<"worktree_path">(&R::worktree_path), field<"branch_name">(&R::branch_name),
                                field<"pid">(&R::pid), field<"initial_status">(&R::initial_status),
                                field<"existing">(&R::existing), field<"launch_context">(&R::launch_context));
}

// The answer of a launch whose run has just started: the started run's fields, the request's
// userNodeId and the plan's context.
AgentLaunchResponse response_from_started(const AgentLaunchRequest& request, StartAgentRunResponse started,
                                          AgentLaunchContext context, bool existing);

// The stored row's workspace, thread (both absent or equal), user node, assistant node and run
// compared byte for byte with the request's; the first difference fails with
// "Launch request {requestId} was already used with different launch parameters.".
Status validate_existing_request_identity(const db::AgentLaunchRequestRow& row, const AgentLaunchRequest& request);

// Refuses a stored row held by another workspace or, when thread_id is given, another thread:
// "Launch request {requestId} belongs to a different thread." (one text for both). A caller that
// repeats a requestId for another place hears this before any comparison of its arguments.
Status validate_existing_request_place(const db::AgentLaunchRequestRow& row, std::string_view workspace_id,
                                       const std::optional<std::string>& thread_id);

// SHA-256 (hex) of the canonical JSON (sorted keys, compact, absent values null) of what a launch
// does beyond its identity: userPrompt, agentType, model, reasoningEffort, permissionMode,
// loginProfileId, agentCliArgs, agentPromptFlag, contextPolicy, contextMode, contextManifest,
// modelCapabilities, threadTitleMode, parentNodeId, contextParentNodeId and baseNodeId. Left out:
// the ids, baseCommit (re-resolved by a retrying caller), the node payloads, and who asks
// (authToken, currentUserId, traceId, agentId, agentName).
std::string launch_arguments_digest(const AgentLaunchRequest& request);

// Refuses a request whose arguments digest differs from the one stored in row's request_json
// ("Launch request {requestId} was already used with different launch parameters."), so a
// reused requestId is never answered with another message's run. A stored record that does not
// decode is not judged here: the steps that read it report it.
Status validate_existing_request_arguments(const db::AgentLaunchRequestRow& row, const AgentLaunchRequest& request);

}  // namespace agent_launch
