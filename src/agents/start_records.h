// The records a run is started from and answered with: `StartAgentRunIntent` (which run, for which
// assistant node, in which repository from which commit, with which adapter and arguments, under
// which session token and login profile, and the run's context) and `StartAgentRunResponse`.
//
// Both are read (the described reader) from an object keyed by the camelCase field names only (other
// keys ignored) or an array of the fields in declared order, with the strict reader's texts:
// "missing field `repoPath`" (the first absent required field in declared order), type errors, and
// the length errors of the array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/run_context.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace agents {

struct StartAgentRunIntent {
  std::string run_id;
  std::string assistant_node_id;
  std::optional<std::string> workspace_id;
  std::string repo_path;
  std::string parent_commit;
  std::string agent_type;
  std::vector<std::string> args;
  std::string auth_token;
  std::string current_user_id;
  std::optional<std::string> trace_id;
  AgentRunContext run_context;
  std::optional<std::string> login_profile_id;
};
// The first eleven fields are required (workspaceId and traceId may be null); "loginProfileId" may be
// left out. The start refuses a repoPath that is not absolute, unless the intent names a workspace
// and leaves it blank for the workspace's own folder (start_run.h).
constexpr auto describe(json_read::Tag<StartAgentRunIntent>) {
  using json_fields::field;
  using R = StartAgentRunIntent;
  return json_fields::record<R>(
      {.name = "StartAgentRunIntent", .module_path = "agents"}, field<"run_id">(&R::run_id),
      field<"assistant_node_id">(&R::assistant_node_id), field<"workspace_id">(&R::workspace_id),
      field<"repo_path">(&R::repo_path), field<"parent_commit">(&R::parent_commit),
      field<"agent_type">(&R::agent_type), field<"args">(&R::args), field<"auth_token">(&R::auth_token),
      field<"current_user_id">(&R::current_user_id), field<"trace_id">(&R::trace_id),
      field<"run_context">(&R::run_context),
      field<"login_profile_id">(&R::login_profile_id, {.default_when_absent = true}));
}

struct StartAgentRunResponse {
  std::string run_id;
  std::string assistant_node_id;
  std::string worktree_path;
  std::string branch_name;
  std::optional<uint32_t> pid;
  std::string initial_status;
};
// The six keys in declared order; "pid" a number or null.
constexpr auto describe(json_read::Tag<StartAgentRunResponse>) {
  using json_fields::field;
  using R = StartAgentRunResponse;
  return json_fields::record<R>({.name = "StartAgentRunResponse", .module_path = "agents"}, field<"run_id">(&R::run_id),
                                field<"assistant_node_id">(&R::assistant_node_id),
                                field<"worktree_path">(&R::worktree_path), field<"branch_name">(&R::branch_name),
                                field<"pid">(&R::pid), field<"initial_status">(&R::initial_status));
}
using json_fields::writer::to_json;

}  // namespace agents
