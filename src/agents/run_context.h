// The context a run is started with: which run, its branch, repository and base commit, who asked,
// and the assistant node's execution data, the run's working copy into which artifacts go.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/json_fields.h"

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
// Read from an object (only "runId" required; an absent "executionData" is JSON null) or an array
// that may leave trailing fields off.
constexpr auto describe(json_read::Tag<AgentRunContext>) {
  using json_fields::field;
  using R = AgentRunContext;
  constexpr json_fields::FieldOptions kOptional = {.default_when_absent = true};
  return json_fields::record<R>(
      {.name = "AgentRunContext", .module_path = "agents"}, field<"run_id">(&R::run_id),
      field<"execution_data">(&R::execution_data, kOptional), field<"git_branch_name">(&R::git_branch_name, kOptional),
      field<"repo_path">(&R::repo_path, kOptional), field<"parent_commit">(&R::parent_commit, kOptional),
      field<"author_name">(&R::author_name, kOptional), field<"prompt_fallback">(&R::prompt_fallback, kOptional),
      field<"auth_user_id">(&R::auth_user_id, kOptional));
}

}  // namespace agents
