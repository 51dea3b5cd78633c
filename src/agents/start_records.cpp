/*
 * Turns JSON into the two records a run starts from and writes the start's answer back out. Each
 * reader lists its keys in a table, and the number given to a member lookup is both the key's
 * index in that table and its place in the array form, so the two must change together. Fields are
 * read in declared order and the first failure ends the read.
 */
#include "agents/start_records.h"

#include <array>

#include "common/json_record.h"

namespace agents {

using common::Json;

namespace {

// Both records may leave trailing fields off in the array form; only a longer array is refused.
Status refuse_long_array(const Json& value, size_t fields) {
  if (value.is_array() && value.size() > fields)
    return fail(json_read::invalid_length(value.size(), "fewer elements in array"));
  return {};
}

}  // namespace

Result<AgentRunContext> read_json(const Json& value, json_read::Tag<AgentRunContext>) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "runId", "executionData", "gitBranchName", "repoPath", "parentCommit", "authorName", "promptFallback",
      "authUserId"};
  auto members = TRY(json_read::RecordMembers::of(value, "AgentRunContext", kKeys));
  AgentRunContext context;
  context.run_id = TRY(members.required<std::string>(0));
  // Kept as raw JSON with no type check here; when absent, the context keeps its default value.
  if (const Json* data = members.at(1)) context.execution_data = *data;
  context.git_branch_name = TRY(members.optional<std::string>(2));
  context.repo_path = TRY(members.optional<std::string>(3));
  context.parent_commit = TRY(members.optional<std::string>(4));
  context.author_name = TRY(members.optional<std::string>(5));
  context.prompt_fallback = TRY(members.optional<std::string>(6));
  context.auth_user_id = TRY(members.optional<std::string>(7));
  // Checked last, so a bad field is reported before a bad length: nine elements with a number
  // first fail on runId, not on the count.
  TRY(refuse_long_array(value, kKeys.size()));
  return context;
}

Result<StartAgentRunIntent> read_json(const Json& value, json_read::Tag<StartAgentRunIntent>) {
  static constexpr std::array<std::string_view, 12> kKeys = {
      "runId",        "assistantNodeId", "workspaceId", "repoPath",      "parentCommit", "agentType",
      "args",         "authToken",       "currentUserId", "traceId",     "runContext",   "loginProfileId"};
  auto members = TRY(json_read::RecordMembers::of(value, "StartAgentRunIntent", kKeys));
  StartAgentRunIntent intent;
  intent.run_id = TRY(members.required<std::string>(0));
  intent.assistant_node_id = TRY(members.required<std::string>(1));
  // Nullable but not optional in the array form: the position must be present.
  if (!members.at(2)) {
    // An array of two elements stops here with length 2, while an object without workspaceId goes
    // on and leaves workspace_id empty.
    if (value.is_array()) return fail(json_read::invalid_length(value.size(), "struct StartAgentRunIntent with 12 elements"));
  } else {
    intent.workspace_id = TRY(json_read::read<std::optional<std::string>>(*members.at(2)));
  }
  intent.repo_path = TRY(members.required<std::string>(3));
  intent.parent_commit = TRY(members.required<std::string>(4));
  intent.agent_type = TRY(members.required<std::string>(5));
  intent.args = TRY(members.required<std::vector<std::string>>(6));
  intent.auth_token = TRY(members.required<std::string>(7));
  intent.current_user_id = TRY(members.required<std::string>(8));
  // Same rule as workspaceId: nine elements fill indexes 0 to 8, so the array is refused with
  // length 9.
  if (!members.at(9)) {
    if (value.is_array()) return fail(json_read::invalid_length(value.size(), "struct StartAgentRunIntent with 12 elements"));
  } else {
    intent.trace_id = TRY(json_read::read<std::optional<std::string>>(*members.at(9)));
  }
  intent.run_context = TRY(members.required<AgentRunContext>(10));
  intent.login_profile_id = TRY(members.optional<std::string>(11));
  TRY(refuse_long_array(value, kKeys.size()));
  return intent;
}

// The order of these assignments is the order of the keys in the output. An empty pid is written
// as null, so the key is present either way.
common::OrderedJson to_ordered_json(const StartAgentRunResponse& response) {
  common::OrderedJson out;
  out["runId"] = response.run_id;
  out["assistantNodeId"] = response.assistant_node_id;
  out["worktreePath"] = response.worktree_path;
  out["branchName"] = response.branch_name;
  out["pid"] = common::or_null(response.pid);
  out["initialStatus"] = response.initial_status;
  return out;
}

}  // namespace agents
