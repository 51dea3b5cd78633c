// What a run started by thread control runs on, and the base commit of a new thread.
//
// The runtime follows the calling agent unless the call names another: its provider, model and
// effort, its permission mode, and a login profile of the provider (the one the caller used when
// it is still the provider's). The base of a new thread is the repository's main line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/store.h"
#include "git/workspace_types.h"

namespace thread_control {

struct ResolvedRuntime {
  std::string agent_type;  // "codex", "claude" or "opencode"
  std::string model;
  std::optional<std::string> reasoning_effort;  // absent only for OpenCode without one
  std::string permission_mode;                  // the caller's, else "full-access"
  std::string login_profile_id;
  std::string agent_id;     // "{agent_type}:{model}:{effort or default}"
  std::string model_label;  // "{Codex|Claude|OpenCode} {model}"

  bool operator==(const ResolvedRuntime&) const = default;
};

// From the caller's payload (llmProvider/llmModel, execution_data.meta provider, provider_model,
// provider_reasoning_effort, composer_permission_mode, login_profile_id) and the arguments
// agent_type, model, reasoning_effort. Texts:
//   "Could not infer the caller's runtime provider."
//   "agent_type must be codex, claude, or opencode."
//   "model is required when agent_type switches providers."
//   "Could not infer a model. Pass model explicitly."
//   the provider's login-required text when it has no login profile
//   the subscription text of validate_model_for_profile; store errors.
Result<ResolvedRuntime> resolve_runtime(db::Store& store, const common::Json& caller_payload,
                                        const common::Json& arguments);

// "OpenCode {model}", "Claude {model}", else "Codex {model}".
std::string model_label(std::string_view agent_type, std::string_view model);

// A Codex ChatGPT-subscription profile may run only models its fresh catalogue lists ("{model} is
// not available through the selected Codex ChatGPT subscription. Choose a model from Quillbay's
// current Codex catalog."); a missing or stale catalogue, and every other pair, pass.
Status validate_model_for_profile(db::Store& store, std::string_view agent_type, std::string_view model,
                                  std::string_view auth_type);

// The first non-blank of: the snapshot's tip of "refs/heads/main" (its first entry decides), the
// first listed ref named "refs/heads/main" or "refs/quillbay/pointers/main" or with the short name
// "main", HEAD's tip, the fallback.
std::optional<std::string> resolve_default_new_thread_base_from_refs(const std::vector<git_workspace::GitLocalRefInfo>& listed_refs,
                                                                     const git_workspace::GitRefSnapshot& snapshot,
                                                                     const std::optional<std::string>& fallback);

// The repository's default base for a new thread: its branches and pointers and a snapshot of
// "refs/heads/main" read with git (a failing read only narrows the choice), then the rule above.
std::optional<std::string> repository_default_base(const std::filesystem::path& repo_path,
                                                   const std::optional<std::string>& fallback);

// SHA-256 (hex) of the compact, key-sorted JSON of a tool's normalised arguments: the same
// canonical form as the launch's arguments digest.
std::string tool_arguments_digest(const common::Json& normalised_arguments);

}  // namespace thread_control
