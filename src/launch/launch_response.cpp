/*
 * Turns a started run into the launch's answer, and tells a true repetition of a stored request
 * from a different launch under the same id. AgentLaunchService::launch compares the row's columns
 * first, then the arguments, by decoding the stored request and comparing digests, before it
 * answers from the row. Once it has claimed the row it checks the arguments again. Nothing here
 * touches the store; callers pass the row in.
 */
#include "launch/launch_response.h"

#include "common/json_members.h"
#include "common/sha256.h"

namespace agent_launch {

using common::Json;

namespace {

using common::json_or_null;

std::string used_with_different_parameters(const std::string& request_id) {
  return "Launch request " + request_id + " was already used with different launch parameters.";
}

}  // namespace

AgentLaunchResponse response_from_started(const AgentLaunchRequest& request, StartAgentRunResponse started,
                                          AgentLaunchContext context, bool existing) {
  AgentLaunchResponse response;
  response.run_id = std::move(started.run_id);
  response.user_node_id = request.user_node_id;
  response.assistant_node_id = std::move(started.assistant_node_id);
  response.worktree_path = std::move(started.worktree_path);
  response.branch_name = std::move(started.branch_name);
  // A start that reports no pid leaves the answer's pid empty, which is distinct from 0.
  if (started.pid) response.pid = static_cast<int64_t>(*started.pid);
  response.initial_status = std::move(started.initial_status);
  response.existing = existing;
  response.launch_context = std::move(context);
  return response;
}

Status validate_existing_request_identity(const db::AgentLaunchRequestRow& row, const AgentLaunchRequest& request) {
  if (row.workspace_id != request.workspace_id || row.thread_id != request.thread_id ||
      row.user_node_id != request.user_node_id || row.assistant_node_id != request.assistant_node_id ||
      row.run_id != request.run_id)
    return fail(used_with_different_parameters(request.request_id));
  return {};
}

Status validate_existing_request_place(const db::AgentLaunchRequestRow& row, std::string_view workspace_id,
                                       const std::optional<std::string>& thread_id) {
  // Without a thread_id the workspace alone decides. Given "t1", a row with no thread is refused
  // just like one holding "t2".
  if (row.workspace_id != workspace_id || (thread_id && row.thread_id != thread_id))
    return fail("Launch request " + row.request_id + " belongs to a different thread.");
  return {};
}

// Both sides of a comparison are hashed afresh from their requests. A launch parameter missing
// from this list could differ and still pass as the same launch, so a new one belongs here unless
// a retry may change it.
std::string launch_arguments_digest(const AgentLaunchRequest& r) {
  // Json keeps its keys sorted, so the compact text is canonical.
  Json arguments = {
      {"userPrompt", r.user_prompt},
      {"agentType", r.agent_type},
      {"model", json_or_null(r.model)},
      {"reasoningEffort", json_or_null(r.reasoning_effort)},
      {"permissionMode", r.permission_mode},
      {"loginProfileId", json_or_null(r.login_profile_id)},
      {"agentCliArgs", json_or_null(r.agent_cli_args)},
      {"agentPromptFlag", json_or_null(r.agent_prompt_flag)},
      {"contextPolicy", r.context_policy},
      {"contextMode", r.context_mode},
      {"contextManifest", r.context_manifest},
      {"modelCapabilities", r.model_capabilities},
      {"threadTitleMode", json_or_null(r.thread_title_mode)},
      {"parentNodeId", json_or_null(r.parent_node_id)},
      {"contextParentNodeId", json_or_null(r.context_parent_node_id)},
      {"baseNodeId", json_or_null(r.base_node_id)},
  };
  return common::sha256_hex(common::to_compact(arguments));
}

Status validate_existing_request_arguments(const db::AgentLaunchRequestRow& row, const AgentLaunchRequest& request) {
  auto stored = decode_durable_record(row.request_json);
  if (!stored) return {};
  // Only the request half of the decoded record counts; the stored plan is not compared.
  if (launch_arguments_digest(stored->first) != launch_arguments_digest(request))
    return fail(used_with_different_parameters(request.request_id));
  return {};
}

}  // namespace agent_launch
