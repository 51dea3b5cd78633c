// What a run needs from the subsystems around it, gathered as replaceable functions: the adapter
// program of each agent type, the login profile's readiness and credentials, the model catalogue,
// the marks a run leaves on its profile, and the insight store. The application registers one
// RunServices as managed state; without one the defaults below apply. Tests substitute an adapter
// (or any other piece) by managing their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/run_deps.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"

namespace agents {

// The program an agent type runs and the arguments that come before the run's own ("claude": the
// staged adapter script; "opencode": the script, "--opencode-bin" and the OpenCode executable;
// "codex": the adapter mode flags; "bash": the bash adapter script; "echo": none).
struct AdapterProgram {
  std::string program;
  std::vector<std::string> leading_args;
};

// A login profile's credentials made ready for one child.
struct RunCredentials {
  std::string provider;
  std::string auth_type;
  std::optional<std::filesystem::path> codex_home;
  std::optional<std::filesystem::path> opencode_home;  // the OpenCode auth file the run refreshes
  std::map<std::string, std::string> env;  // set on the child last
};

// What an insight run hands to the insight store.
struct InsightCandidatesInput {
  std::string workspace_id;
  std::optional<std::string> user_id;
  std::string parent_node_id;
  std::string node_id;
  std::string trigger_class;
  std::string trigger_reason;
  std::optional<int64_t> input_tokens, output_tokens, total_tokens;
  std::vector<common::Json> candidates;
  std::string summary;
};

struct RunServices {
  // Agent type -> program and leading arguments; "Unknown agent type: {}" for other types.
  std::function<Result<AdapterProgram>(const app::AppHandle&, std::string_view agent_type)> resolve_adapter;
  // The launch gate on a profile (the keychain vault by default).
  std::function<Result<db::LoginProfile>(const app::AppHandle&, db::Store&, std::string_view profile_id)>
      ensure_profile_ready;
  std::function<Result<RunCredentials>(const app::AppHandle&, db::Store&, std::string_view profile_id,
                                       const std::filesystem::path& cache_dir)>
      resolve_credentials;
  // Whether the fresh model catalogue of provider lists the model; none when no fresh catalogue.
  std::function<Result<std::optional<bool>>(db::Store&, std::string_view provider, std::string_view model)>
      provider_supports_model;
  // An upstream provider failed with 401 or 402 under the profile.
  std::function<Status(const app::AppHandle&, db::Store*, std::string_view profile_id, std::string_view provider,
                       int status)>
      mark_provider_failure;
  std::function<void(const app::AppHandle&, db::Store*, std::string_view profile_id, const common::Json& event)>
      sync_auth_failure_from_event;
  // Stores a refreshed login found in the profile's runtime home back into the vault, through the
  // store the run works with (null: "The store is not open.").
  std::function<Status(db::Store*, std::string_view profile_id, const std::filesystem::path& home)>
      persist_codex_auth_state;
  std::function<Status(db::Store*, std::string_view profile_id, const std::filesystem::path& home)>
      persist_opencode_auth_state;
  // (candidates stored, candidates surfaced), in the store given (null: "The store is not open.").
  std::function<Result<std::pair<uint64_t, uint64_t>>(db::Store*, const InsightCandidatesInput&)>
      persist_insight_candidates;
};

// The application's pieces: adapters from the managed runtimes, the keychain launch gate and
// credentials, the model catalogue, the profile marks, and the insight store of the managed store.
RunServices default_run_services();

// The application's RunServices as its caller was handed them (RunDeps::services), else (null) the
// defaults; any empty member falls back to its default.
RunServices run_services(const RunServices* managed);
// The same for the services among a caller's deps.
RunServices run_services(const RunDeps& deps);

// "Unknown agent type: {}".
std::string unknown_agent_type_message(std::string_view agent_type);

}  // namespace agents
