// The context a run is started with: which run, its branch, repository and base commit, who asked,
// and the assistant node's execution data, the run's working copy into which artifacts go.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace agents {

struct AgentRunContext {
  std::string run_id;
  common::Json execution_data;  // null when the start gave none
  std::optional<std::string> git_branch_name;
  std::optional<std::string> repo_path;
  std::optional<std::string> parent_commit;
  std::optional<std::string> author_name;
  std::optional<std::string> prompt_fallback;
  std::optional<std::string> auth_user_id;
};

}  // namespace agents
