/*
 * Builds the table of callables through which a run finds its adapter program, checks its login,
 * obtains credentials and stores what it learned. default_run_services fills every slot, and
 * run_services lays the application's own table over those defaults, so callers need not test for
 * an empty slot. An agent type goes through managed_adapter, which hands known providers on to
 * provider_adapter. Callbacks that take the store by pointer handle null themselves; those that
 * take a reference need an open store.
 */
#include "agents/run_services.h"

#include "common/provider.h"
#include "db/model_catalogs/catalog_snapshots.h"
#include "login/auth_state.h"
#include "login/credentials.h"
#include "login/keyring_credential_vault.h"
#include "login/launch_gate.h"
#include "login/provider_failure_marks.h"
#include "process/runtime_scripts.h"
#include "runtime_env/adapter_invocations.h"
#include "runtime_env/codex_adapter_command.h"
#include "sync/insights.h"

namespace agents {
namespace {

// Each case asks the runtime for what it needs, and TRY passes a failure on at once, so no partly
// filled program is returned.
Result<AdapterProgram> provider_adapter(const app::AppHandle& app, common::Provider provider) {
  switch (provider) {
    case common::Provider::codex: {
      auto command = TRY(runtime_scripts::codex_adapter_command(app));
      return AdapterProgram{std::move(command.program), std::move(command.args)};
    }
    case common::Provider::claude: {
      auto invocation = TRY(managed_runtime::claude_adapter_invocation(app));
      return AdapterProgram{std::move(invocation.node_program), {invocation.adapter_script.string()}};
    }
    case common::Provider::opencode: {
      auto invocation = TRY(managed_runtime::opencode_adapter_invocation(app));
      // The flag is followed by a value even when no opencode program is known; that value is then
      // an empty string, and the adapter still receives three arguments.
      return AdapterProgram{std::move(invocation.node_program),
                            {invocation.adapter_script.string(), "--opencode-bin",
                             invocation.opencode_program.value_or(std::string())}};
    }
  }
  // Reached only by a provider value that none of the cases handles; it gives the same error text
  // as an unknown type name.
  return fail(unknown_agent_type_message(provider_name(provider)));
}

Result<AdapterProgram> managed_adapter(const app::AppHandle& app, std::string_view agent_type) {
  // Provider names are tried first, so the fixed names below matter only for types that do not
  // parse as a provider.
  if (auto provider = common::parse_provider(agent_type)) return provider_adapter(app, *provider);
  if (agent_type == "bash") {
    auto script = TRY(runtime_scripts::runtime_script_path(app.dirs(), "bash-adapter.cjs"));
    auto node = TRY(managed_runtime::node_program(app));
    return AdapterProgram{std::move(node), {script.string()}};
  }
  // Needs neither node nor a script, so unlike its neighbours this type has no lookup that could
  // fail.
  if (agent_type == "echo") return AdapterProgram{"echo", {}};
  if (agent_type == "merge-review-runner") {
    auto node = TRY(managed_runtime::node_program(app));
    auto script = TRY(runtime_scripts::runtime_script_path(app.dirs(), "merge-review-runner.cjs"));
    return AdapterProgram{std::move(node), {script.string()}};
  }
  return fail(unknown_agent_type_message(agent_type));
}

}  // namespace

std::string unknown_agent_type_message(std::string_view agent_type) {
  return "Unknown agent type: " + std::string(agent_type);
}

RunServices default_run_services() {
  RunServices services;
  // Each slot must be filled in this function: run_services falls back on this table, so a slot
  // left empty here could stay empty for callers. The lambdas capture nothing, which lets the
  // table be copied and outlive this call.
  services.resolve_adapter = managed_adapter;
  services.ensure_profile_ready = [](const app::AppHandle& app, db::Store& store, std::string_view profile_id) {
    // The vault is a local of the call, so nothing is shared between two checks running at once
    // through this object.
    login_profiles::KeyringCredentialVault vault;
    return login_profiles::ensure_login_profile_ready_with_vault(app, store, vault, profile_id);
  };
  services.resolve_credentials = [](const app::AppHandle& app, db::Store& store, std::string_view profile_id,
                                    const std::filesystem::path& cache_dir) -> Result<RunCredentials> {
    auto materialized =
        TRY(login_profiles::resolve_runtime_credentials_for_launch(app, store, profile_id, cache_dir));
    // The values are matched to the members of RunCredentials by position. A change of order there
    // must be repeated here, since swapped members of the same type would still compile.
    return RunCredentials{std::move(materialized.provider), std::move(materialized.auth_type),
                          std::move(materialized.codex_home), std::move(materialized.opencode_auth_path),
                          std::move(materialized.env)};
  };
  services.provider_supports_model = [](db::Store& store, std::string_view provider, std::string_view model) {
    return runtime_model_catalog::cached_provider_supports_model(store, provider, model);
  };
  services.mark_provider_failure = [](const app::AppHandle& app, db::Store* store, std::string_view profile_id,
                                      std::string_view provider, int status) -> Status {
    // A null store is an ordinary error for the caller to handle, and it is tested before the
    // pointer is dereferenced.
    if (!store) return fail(std::string("Could not open the store: it is not open yet"));
    return login_profiles::mark_login_profile_provider_failure(app, *store, profile_id, std::string(provider),
                                                               static_cast<uint64_t>(status));
  };
  services.sync_auth_failure_from_event = [](const app::AppHandle& app, db::Store* store, std::string_view profile_id,
                                             const common::Json& event) {
    // This callback returns no status, so without a store the event is passed over silently.
    if (store) login_profiles::sync_login_profile_auth_failure_from_event(app, *store, profile_id, event);
  };
  services.persist_codex_auth_state = [](db::Store* store, std::string_view profile_id,
                                         const std::filesystem::path& home) -> Status {
    // Checked before the vault is created, so a missing store ends the call without touching the
    // vault.
    if (!store) return fail(std::string("The store is not open."));
    login_profiles::KeyringCredentialVault vault;
    return login_profiles::persist_codex_auth_state(*store, vault, profile_id, home);
  };
  services.persist_opencode_auth_state = [](db::Store* store, std::string_view profile_id,
                                            const std::filesystem::path& auth_path) -> Status {
    if (!store) return fail(std::string("The store is not open."));
    login_profiles::KeyringCredentialVault vault;
    return login_profiles::persist_opencode_auth_state(*store, vault, profile_id, auth_path);
  };
  services.persist_insight_candidates = [](db::Store* store,
                                           const InsightCandidatesInput& input) -> Result<std::pair<uint64_t, uint64_t>> {
    if (!store) return fail(std::string("The store is not open."));
    insights::BackgroundInsightRun run;
    // Filled by position, like the credentials above: three ids, the two trigger texts, then the
    // input, output and total token counts, in that order.
    run.context = {input.workspace_id,   input.parent_node_id, input.node_id,      input.trigger_class,
                   input.trigger_reason, input.input_tokens,   input.output_tokens, input.total_tokens};
    run.user_id = input.user_id;
    run.candidates = input.candidates;
    run.summary = input.summary;
    // The input is const and was copied into the run, so the local run can be moved from and the
    // caller's data stays as it was.
    return insights::persist_background_insight_candidates_for_user(*store, std::move(run));
  };
  return services;
}

// The result is a table of its own, so the caller may let go of deps afterwards.
RunServices run_services(const RunDeps& deps) { return run_services(deps.services.get()); }

RunServices run_services(const RunServices* managed) {
  RunServices defaults = default_run_services();
  // With no managed table the defaults apply as they are.
  if (!managed) return defaults;
  // Works on a copy, so filling the gaps does not alter the application's table. If that table
  // sets only resolve_adapter, the result keeps it and takes the other eight from the defaults.
  RunServices out = *managed;
  // Slots are filled one by one, so a new member of RunServices needs a line here as well as a
  // default above.
  if (!out.resolve_adapter) out.resolve_adapter = defaults.resolve_adapter;
  if (!out.ensure_profile_ready) out.ensure_profile_ready = defaults.ensure_profile_ready;
  if (!out.resolve_credentials) out.resolve_credentials = defaults.resolve_credentials;
  if (!out.provider_supports_model) out.provider_supports_model = defaults.provider_supports_model;
  if (!out.mark_provider_failure) out.mark_provider_failure = defaults.mark_provider_failure;
  if (!out.sync_auth_failure_from_event) out.sync_auth_failure_from_event = defaults.sync_auth_failure_from_event;
  if (!out.persist_codex_auth_state) out.persist_codex_auth_state = defaults.persist_codex_auth_state;
  if (!out.persist_opencode_auth_state) out.persist_opencode_auth_state = defaults.persist_opencode_auth_state;
  if (!out.persist_insight_candidates) out.persist_insight_candidates = defaults.persist_insight_candidates;
  return out;
}

}  // namespace agents
