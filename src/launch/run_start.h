// What the launch hands to the agent-run start and what it gets back. The launch holds the start
// as a function object (RunStarter) so that it does not depend on how runs are spawned; the
// application installs the real start, tests install fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace agent_launch {

// The run's context as the launch fills it.
struct AgentRunContext {
  std::string run_id;
  common::Json execution_data;  // the assistant node's execution_data as persisted
  std::string git_branch_name;  // "quillbay/{assistantNodeId}"
  std::string repo_path;        // the trusted repository path
  std::string parent_commit;    // the request's baseCommit
  std::optional<std::string> author_name;  // the request's agentName
  std::string prompt_fallback;  // the request's userPrompt
  std::string auth_user_id;     // the request's currentUserId

  bool operator==(const AgentRunContext&) const = default;
};

// One run to start.
struct StartAgentRunIntent {
  std::string run_id;
  std::string assistant_node_id;
  std::string workspace_id;
  std::string repo_path;
  std::string parent_commit;
  std::string agent_type;
  std::vector<std::string> args;  // the plan's adapter arguments, the prompt last
  std::string auth_token;         // may be empty
  std::string current_user_id;
  std::optional<std::string> trace_id;
  AgentRunContext run_context;
  std::optional<std::string> login_profile_id;

  bool operator==(const StartAgentRunIntent&) const = default;
};

// The start's answer. A newly admitted run answers pid none and initial_status "accepted"; a run id
// already admitted for the same assistant node answers that run.
struct StartAgentRunResponse {
  std::string run_id;
  std::string assistant_node_id;
  std::string worktree_path;
  std::string branch_name;
  std::optional<uint32_t> pid;
  std::string initial_status;
};

// Admits the run and starts its lifecycle, or fails with the message the launch reports. It is
// called on a blocking thread, with no store transaction open, and must return once the run is
// admitted (not when it ends).
using RunStarter = std::function<Result<StartAgentRunResponse>(const StartAgentRunIntent&)>;

}  // namespace agent_launch
