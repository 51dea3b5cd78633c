#include "launch/launch_response.h"

#include "common/sha256.h"

namespace agent_launch {

using common::Json;

namespace {

std::string used_with_different_parameters(const std::string& request_id) {
  return "Launch request " + request_id + " was already used with different launch parameters.";
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

AgentLaunchResponse response_from_started(const AgentLaunchRequest& request, StartAgentRunResponse started,
                                          AgentLaunchContext context, bool existing) {
  AgentLaunchResponse response;
  response.run_id = std::move(started.run_id);
  response.user_node_id = request.user_node_id;
  response.assistant_node_id = std::move(started.assistant_node_id);
  response.worktree_path = std::move(started.worktree_path);
  response.branch_name = std::move(started.branch_name);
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

std::string launch_arguments_digest(const AgentLaunchRequest& r) {
  // Json keeps its keys sorted, so the compact text is canonical.
  Json arguments = {
      {"userPrompt", r.user_prompt},
      {"agentType", r.agent_type},
      {"model", optional_text(r.model)},
      {"reasoningEffort", optional_text(r.reasoning_effort)},
      {"permissionMode", r.permission_mode},
      {"loginProfileId", optional_text(r.login_profile_id)},
      {"agentCliArgs", optional_text(r.agent_cli_args)},
      {"agentPromptFlag", optional_text(r.agent_prompt_flag)},
      {"contextPolicy", r.context_policy},
      {"contextMode", r.context_mode},
      {"contextManifest", r.context_manifest},
      {"modelCapabilities", r.model_capabilities},
      {"threadTitleMode", optional_text(r.thread_title_mode)},
      {"parentNodeId", optional_text(r.parent_node_id)},
      {"contextParentNodeId", optional_text(r.context_parent_node_id)},
      {"baseNodeId", optional_text(r.base_node_id)},
  };
  return common::sha256_hex(common::to_compact(arguments));
}

Status validate_existing_request_arguments(const db::AgentLaunchRequestRow& row, const AgentLaunchRequest& request) {
  auto stored = decode_durable_record(row.request_json);
  if (!stored) return {};
  if (launch_arguments_digest(stored->first) != launch_arguments_digest(request))
    return fail(used_with_different_parameters(request.request_id));
  return {};
}

}  // namespace agent_launch
