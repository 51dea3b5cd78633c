// The records a run is started from and answered with: `StartAgentRunIntent` (which run, for which
// assistant node, in which repository from which commit, with which adapter and arguments, under
// which session token and login profile, and the run's context) and `StartAgentRunResponse`.
//
// Both readers take an object keyed by the camelCase field names only (other keys ignored) or an
// array of the fields in declared order, with the strict reader's texts: "missing field `repoPath`"
// (the first absent required field in declared order), type errors, and the length errors of the
// array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/run_context.h"
#include "common/json.h"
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

struct StartAgentRunResponse {
  std::string run_id;
  std::string assistant_node_id;
  std::string worktree_path;
  std::string branch_name;
  std::optional<uint32_t> pid;
  std::string initial_status;
};

// Only "runId" is required; an absent "executionData" is JSON null.
Result<AgentRunContext> read_json(const common::Json& value, json_read::Tag<AgentRunContext>);
// The first eleven fields are required; "loginProfileId" may be left out.
Result<StartAgentRunIntent> read_json(const common::Json& value, json_read::Tag<StartAgentRunIntent>);

// The six keys in declared order; "pid" a number or null.
common::OrderedJson to_ordered_json(const StartAgentRunResponse& response);

}  // namespace agents
