/*
 * Builds the command for a run's agent, starts it and hands it to supervision. The environment is
 * laid down in layers, a later one able to replace an earlier: fixed variables, the PATH and
 * guards, the login profile's variables, then the MCP secret. The supervision object exists before
 * the child, because its handlers go into the start call, but its last fields are filled only once
 * the child is registered, and registered.set_value() marks that point. A failed ledger write is
 * logged and does not stop a run, while a failed preparation step ends the spawn before there is a
 * child.
 */
#include "agents/spawn.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "agents/execution_data.h"
#include "agents/input_artifacts.h"
#include "agents/logged_write.h"
#include "agents/run_services.h"
#include "agents/supervision.h"
#include "app/async_runtime.h"
#include "app/mcp_context.h"
#include "common/provider.h"
#include "common/quote.h"
#include "common/str_cat.h"
#include "db/ledger/ledger.h"
#include "db/store.h"
#include "log/logging.h"
#include "process/stop_gate.h"
#include "login/login_profiles.h"
#include "process/cli_path.h"
#include "process/command_guards.h"
#include "process/process_table.h"
#include "process/streaming_child.h"

namespace agents {

using common::Json;

namespace {

// What the credential step leaves for the supervision.
struct CredentialOutcome {
  // The profile id beside its runtime home; set only for a Codex account login whose credentials
  // name a home, so an API key profile leaves it empty.
  std::optional<std::pair<std::string, std::filesystem::path>> codex_auth;
  std::optional<std::pair<std::string, std::filesystem::path>> opencode_auth;
};

// Checks that the profile fits the run, then sets its variables on the command. Every failure here
// comes before the child exists, so the caller only has to pass the error on.
Result<CredentialOutcome> apply_credentials(const app::AppHandle& app, db::Store* store, const RunServices& services,
                                            const SpawnRequest& request, child_process::Command& command) {
  CredentialOutcome outcome;
  if (!request.login_profile_id) {
    // Without a profile no credentials are applied; this check alone decides whether the agent
    // type may run that way, and its error ends the spawn.
    TRY(login_profiles::require_managed_login_profile(request.agent_type, std::nullopt));
    return outcome;
  }
  const std::string& profile_id = *request.login_profile_id;
  if (!store) return fail(std::string("The store is not open."));
  if (app.dirs().cache_dir.empty()) return fail(std::string("Could not resolve app cache dir: no cache directory"));
  RunCredentials credentials = TRY(services.resolve_credentials(app, *store, profile_id, app.dirs().cache_dir));
  // Compared as text, so a Claude profile on a Codex run fails here and its credentials never
  // reach the other provider's child.
  if (credentials.provider != request.agent_type)
    return fail(common::cat("Login profile ", profile_id, " is for ", credentials.provider, ", not ", request.agent_type));
  const std::optional<common::Provider> provider = common::parse_provider(credentials.provider);
  // False also for a provider parse_provider does not know; such a run skips the branches below
  // and just gets the profile's variables.
  const bool account_login =
      provider && credentials.auth_type == common::provider_facts(*provider).account_auth_type;
  if (provider == common::Provider::codex && account_login) {
    // Without a "--model" pair there is nothing to look up, and the run goes ahead on whatever
    // model the agent picks.
    if (auto model = arg_value(request.args)) {
      auto supported =
          TRY(services.provider_supports_model(*store, common::provider_name(common::Provider::codex), *model));
      // Only a definite no stops the run. An empty answer means there is no fresh catalogue to
      // judge by, and the model is let through.
      if (supported && !*supported)
        return fail(*model +
                    " is not available in the current Codex runtime catalog. Refresh runtime models or use a Codex "
                    "OpenAI API key profile.");
    }
    if (credentials.codex_home) outcome.codex_auth.emplace(profile_id, *credentials.codex_home);
  } else if (provider == common::Provider::claude && account_login) {
    // The removal has to come before the profile's variables are set at the end: a profile that
    // supplies one of these names itself, such as its own token, would otherwise lose it again.
    for (std::string_view name : kClaudeScrubbedVariables) command.env_remove(std::string(name));
  } else if (provider == common::Provider::opencode) {
    if (!account_login) return fail(std::string("OpenCode runs require an OpenCode auth profile."));
    if (credentials.opencode_home) outcome.opencode_auth.emplace(profile_id, *credentials.opencode_home);
  }
  // Set after the caller's variables and the PATH, so on a shared name the profile's value wins.
  // The caller sets the MCP token only after this function returns for the same reason.
  for (const auto& [name, value] : credentials.env) command.env(name, value);
  return outcome;
}

}  // namespace

std::optional<std::string> arg_value(const std::vector<std::string>& args) {
  // The bound is written as i + 1 < size because size() - 1 would wrap around on an empty list. It
  // also keeps a trailing "--model" from reading past the end. With "--model a --model b" the
  // answer is "a".
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--model") return args[i + 1];
  return std::nullopt;
}

// For example "-p --output-format json --model x" becomes "--model x". Order is kept, and
// arguments not named here pass through untouched.
std::vector<std::string> filter_claude_print_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--output-format") {
      // When "--output-format" comes last, this step moves past the end and the loop simply
      // finishes.
      ++i;  // its value goes too, whatever it is
      continue;
    }
    if (a == "--print" || a == "--verbose" || a == "--no-session-persistence" || a == "-p") continue;
    out.push_back(a);
  }
  return out;
}

// Looks at each pair, not just the first, so "--permission-mode plan --permission-mode
// full-access" counts as full access. The answer decides whether the spawn applies the command
// guards.
bool is_full_access_run(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--permission-mode" && (args[i + 1] == "full-access" || args[i + 1] == "bypassPermissions"))
      return true;
  return false;
}

std::string mcp_url_for_node(std::string_view server_url, std::string_view node_id) {
  if (server_url.empty()) return {};
  // An address that already has a query is extended, not given a second "?": "base?x=1" with node
  // n1 becomes "base?x=1&quillbay_node_id=n1", while plain "base" becomes
  // "base?quillbay_node_id=n1".
  const char* joiner = server_url.find('?') != std::string_view::npos ? "&" : "?";
  return std::string(server_url) + joiner + "quillbay_node_id=" + std::string(node_id);
}

// The spawn calls this twice for a run with a context: as "spawning" before there is a process,
// without a pid, and as "running" with the pid once the child has started.
void upsert_run_ledger_for_context(db::Store* store, std::string_view node_id, std::string_view agent_type,
                                   db::RunStatus status, db::RunPhase phase, std::optional<uint32_t> pid,
                                   const AgentRunContext& context) {
  db::AgentRunLedgerUpsert row;
  row.run_id = context.run_id;
  row.user_node_id = parent_id_from_execution_data(context.execution_data);
  row.assistant_node_id = std::string(node_id);
  row.workspace_id = workspace_id_from_execution_data(context.execution_data);
  row.repo_path = context.repo_path;
  row.worktree_path = string_from_execution_meta(context.execution_data, "git_worktree_path");
  row.branch_name = context.git_branch_name;
  row.parent_commit = context.parent_commit;
  if (pid) row.pid = static_cast<int64_t>(*pid);
  row.agent_type = std::string(agent_type);
  row.status = status;
  row.phase = phase;
  row.login_profile_id = string_from_execution_meta(context.execution_data, "login_profile_id");
  // The lambda turns a missing store into the same kind of failure as a store error, so both end
  // in the one log line below and neither reaches the caller.
  Status written = [&]() -> Status {
    if (!store) return fail(std::string("the store is not open"));
    return store->write([&](db::Tx& tx) { return db::ledger::upsert_agent_run_ledger(tx, row); });
  }();
  if (!written)
    logging::backend_log("[AGENT_WORKTREE] event=ledger.upsert_failed node_id=" + std::string(node_id) +
                         " run_id=" + context.run_id + " err=" + written.error());
}

void warm_run_environment(const app::AppHandle& app) {
  (void)app.runtime().spawn_blocking([] { (void)cli_path::login_shell_path(); });  // dropped only at shutdown
}

Result<uint32_t> spawn_agent_internal(const app::AppHandle& app, const RunDeps& deps, SpawnRequest request) {
  const std::string& node = request.node_id;
  const bool has_context = request.run_context.has_value();
  // No agent starts once the application shuts down: the run stays as it is for the next start.
  TRY(stop_gate::check_open());
  logging::backend_log("[AGENT_WORKTREE] event=spawn.start node_id=" + node + " agent_type=" + request.agent_type +
                       " cwd=" + request.working_dir + " has_run_context=" + (has_context ? "true" : "false"));

  // A copy with its empty members already filled by defaults, so each function can be called
  // without a check. The supervision later gets the same set, which keeps a test's substitutes in
  // force until the run's exit.
  const RunServices services = run_services(deps);
  AgentState& state = *deps.registry;
  AdapterProgram adapter = TRY(services.resolve_adapter(app, request.agent_type));
  // The adapter's own arguments must stay in front: for "opencode" they hold the script and its
  // executable option, and the run's arguments are meant for that script.
  std::vector<std::string> argv = adapter.leading_args;
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  // The filter sees the joined list, so the flags it drops would also go if they stood among the
  // leading arguments.
  if (common::is_provider(request.agent_type, common::Provider::claude)) argv = filter_claude_print_args(argv);
  confine_input_artifact_paths(argv, request.working_dir,
                               {app.dirs().data_dir / "artifacts", app.dirs().cache_dir / "composer-attachments"});

  const bool debug = env_switch_on("QUILLBAY_STREAM_DEBUG");
  stream_debug(debug, "spawn agent_type=" + request.agent_type + " session_id=" + node + " cwd=" +
                          request.working_dir + " program=" + adapter.program);
  const std::string mcp_url = mcp_url_for_node(app::mcp_server_url(app), node);

  child_process::Command command(adapter.program);
  // With an empty data directory the path below would be relative and would depend on the
  // directory the application happens to run in.
  if (app.dirs().data_dir.empty()) return fail(std::string("Could not resolve app data dir: no data directory"));
  const std::filesystem::path artifacts = app.dirs().data_dir / "artifacts" / node;
  std::error_code ec;
  // A directory that already exists is no error here, so a node that is spawned again keeps its
  // earlier artifacts.
  std::filesystem::create_directories(artifacts, ec);
  if (ec) return fail("Could not create artifact directory " + artifacts.string() + ": " + ec.message());

  command.args(argv).current_dir(request.working_dir);
  command.env("QUILLBAY_MCP_URL", mcp_url);
  command.env("MCP_SERVER_URL", mcp_url);
  command.env("QUILLBAY_ARTIFACTS_DIR", artifacts.string());
  // Set even without a trace, as an empty string, so the child does not inherit a trace id from
  // the application's own environment.
  command.env("QUILLBAY_TRACE_ID", request.trace_id.value_or(""));
  // The marks by which a later start knows this child (and what it starts) as this run's, left by
  // this instance: only such a process is ever stopped as an orphan.
  command.env(process_table::kInstanceVariable, process_table::instance_marker());
  if (has_context) command.env(process_table::kRunIdVariable, request.run_context->run_id);

  // Judged on the request's arguments, not on argv, so the adapter's leading arguments have no
  // say. Both branches settle the tool environment, but only the second applies the worktree's
  // setting on dependency commands. An error in either ends the spawn with no child started.
  if (is_full_access_run(request.args)) {
    command.env("PATH", cli_path::build_tool_path());
    TRY(command_guards::apply_agent_runtime_layout(command, node, request.working_dir));
  } else {
    command_guards::GuardSettings guards;
    guards.block_dependency_mutation_commands = request.worktree_config.block_dependency_mutation_commands;
    TRY(command_guards::apply_agent_command_env_with_config(command, app.dirs(), node, request.working_dir, guards));
  }
  // Placed after the PATH and guard set-up, whose variables a profile may replace, and before the
  // MCP secret, which it may not.
  CredentialOutcome credentials = TRY(apply_credentials(app, deps.store.get(), services, request, command));
  // The run's MCP secret, set after the profile's variables so that nothing replaces it; "" where
  // no server listens, as the address. From here on every way out revokes it: a failed start
  // below, else the exit handler once the run has left the registry.
  const std::string mcp_run_id = has_context ? request.run_context->run_id : node;
  const std::string mcp_secret =
      mcp_url.empty() ? std::string()
                      : app::issue_mcp_run_secret(app, mcp_run_id, node,
                                                  has_context ? workspace_id_from_execution_data(
                                                                    request.run_context->execution_data)
                                                              : std::nullopt);
  command.env("QUILLBAY_MCP_TOKEN", mcp_secret);

  // Written before the start, so that a start that fails has a row to be marked "failed_spawn" and
  // the ledger shows the attempt even while the child is still coming up.
  if (has_context)
    upsert_run_ledger_for_context(deps.store.get(), node, request.agent_type, db::RunStatus::spawning,
                                  db::RunPhase::spawning, std::nullopt, *request.run_context);

  // Made before the child because supervision_handlers needs it for the start call. It is shared:
  // this function goes on filling in fields after the handlers have been handed over.
  auto run = std::make_shared<RunSupervision>(app, deps);
  run->node_id = node;
  run->auth_token = request.auth_token;
  run->login_profile_id = request.login_profile_id;
  run->trace_id = request.trace_id;
  run->stream_debug = debug;
  run->codex_auth = credentials.codex_auth;
  run->opencode_auth = credentials.opencode_auth;
  run->services = services;
  run->counts_in_flight = request.counts_in_flight;
  // Left empty when no secret was issued; the failed-start path below tests this field to know
  // whether there is anything to revoke.
  if (!mcp_secret.empty()) run->mcp_run_id = mcp_run_id;

  process_stream::StreamOptions options;
  options.lines = run_line_limits();
  // A descendant holding an output pipe delays the run's end by at most 2 seconds; it is not
  // ended with the run, and its later lines follow the run's exit. What is read after the child's
  // exit is kept within what the store may hold of it, counted as stored.
  options.output_linger = std::chrono::seconds(2);
  options.read_held_output_to_end = true;
  options.output_after_exit_budget = kMaxStoredOutputAfterExitBytes;
  options.output_after_exit_line_cost = stored_bytes_of_output_line;
  // Several runs may flood their output at once: each holds back at most 1 MiB of read lines (a
  // few handler batches), so the pipe pushes back on its child long before memory grows.
  options.max_queued_output_bytes = size_t{1} << 20;
  process_stream::Post post = [app](std::function<void()> task) {
    (void)app.runtime().spawn_blocking(std::move(task));  // dropped only once the application shuts down
  };
  // The command is moved away here, so every argument and variable must have been set on it before
  // this point.
  auto started = process_stream::StreamingChild::start(std::move(command), adapter.program, options, std::move(post),
                                                       supervision_handlers(run));
  // At this point nothing is in the run registry, so the clean-up is the secret and the ledger
  // row. The caller gets the start's own error text.
  if (!started) {
    if (run->mcp_run_id) app::revoke_mcp_run_secret(app, *run->mcp_run_id);
    // A start the shutdown cut short is not the run's failure.
    if (has_context && !stop_gate::stop_begun())
      if (auto store = deps.store)
        write_or_log(*store, "failed_spawn", node, [&](db::Tx& tx) {
          return db::ledger::update_agent_run_phase(tx, node, db::RunStatus::failed_spawn, db::RunPhase::failed_spawn,
                                                    started.error());
        });
    logging::backend_log("[AGENT_WORKTREE] event=spawn.command_error node_id=" + node + " agent_type=" +
                         request.agent_type + " cwd=" + request.working_dir + " program=" + adapter.program +
                         " err=" + started.error());
    return fail(started.error());
  }
  ChildHandle child(std::move(*started));
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  run->pid = pid;
  if (has_context)
    upsert_run_ledger_for_context(deps.store.get(), node, request.agent_type, db::RunStatus::running,
                                  db::RunPhase::running, pid, *request.run_context);
  logging::backend_log("[AGENT_WORKTREE] event=spawn.child_started node_id=" + node + " pid=" + std::to_string(pid) +
                       " agent_type=" + request.agent_type + " cwd=" + request.working_dir);
  run->verbose_lines = env_switch_on("QUILLBAY_AGENT_VERBOSE_LOGS");
  stream_debug(debug, "spawned pid=" + std::to_string(pid) + " session_id=" + node);

  // The registry's entry for the run: child and control_channel are the same shared handle, so
  // stopping the run and talking to it reach one process.
  LiveRun live;
  live.pid = pid;
  live.child = child;
  live.control_channel = child;
  live.auth_token = request.auth_token;
  if (has_context) live.run_id = request.run_context->run_id;
  // A resumed run goes on from its folded state, moved out of the request since nothing reads it
  // later. A fresh state copies the context instead, because the log lines and status update below
  // still need it.
  if (has_context && request.initial_run_state)
    live.run_state = std::make_shared<RunStateCell>(std::move(*request.initial_run_state));
  else if (has_context)
    live.run_state = make_shared_run_state(*request.run_context, app.clock().now_unix_millis());
  // Both are copied out before live is moved into the registry; reading them from live afterwards
  // would find a moved-from object.
  const std::string run_id = live.run_id;
  const SharedRunState run_state = live.run_state;
  Status registered = state.register_live_run(node, std::move(live));
  if (!registered) {
    // The run cannot be supervised: its group goes (TERM, grace, KILL) before the handlers run.
    (void)child->stop();
    // Must precede the set_value below, which lets the exit handling proceed; otherwise that
    // handling could still take the run out of the runs in flight.
    run->counts_in_flight = false;  // the lifecycle records the failure
    // Needed on the failure path too: without it, handlers that wait for the registration would
    // never go on. The run id and live state stay unset on the supervision.
    run->registered.set_value();
    return fail("Could not register agent run " + node + ": " + registered.error());
  }
  logging::backend_log("[AGENT_WORKTREE] event=spawn.session_registered node_id=" + node + " pid=" +
                       std::to_string(pid) + " has_run_context=" + (has_context ? "true" : "false"));
  if (has_context) {
    const AgentRunContext& context = *request.run_context;
    logging::backend_log("[AGENT_WORKTREE] event=spawn.run_state_registered node_id=" + node + " pid=" +
                         std::to_string(pid) + " repo=" + common::debug_optional(context.repo_path) +
                         " parent_commit=" + common::debug_optional(context.parent_commit));
    // Only a run with a context gets a session status and a "native_child_spawned" trace mark, and
    // the mark also needs a trace id.
    update_local_session_status(deps.store.get(), node, "running", context.repo_path);
    if (request.trace_id && run_state)
      record_local_trace_event(*run_state, app.clock().now_unix_millis(), *request.trace_id, "native_child_spawned",
                               "native");
    logging::backend_log("[AGENT_WORKTREE] event=spawn.persist_start_skipped_local_first node_id=" + node +
                         " pid=" + std::to_string(pid));
  }
  // The run id and state must be in place before set_value, as must the pid and the verbose switch
  // set earlier: from then on the handlers may read them from other threads.
  run->run_id = run_id;
  run->run_state = run_state;
  run->registered.set_value();
  return pid;
}

}  // namespace agents
