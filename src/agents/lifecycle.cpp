#include "agents/lifecycle.h"

#include "agents/agent_state.h"
#include "agents/cleanup.h"
#include "agents/emit.h"
#include "agents/execution_data.h"
#include "agents/run_fold.h"
#include "agents/spawn.h"
#include "agents/worktree_ledger.h"
#include "app/async_runtime.h"
#include "common/time_format.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "git/worktree_config.h"
#include "log/logging.h"
#include "process/cancellation.h"
#include "process/stop_gate.h"

namespace agents {

using common::Json;

namespace {

Status mark_failed(db::Store& store, std::string_view node_id, db::RunStatus status, std::string_view error) {
  const auto phase = status == db::RunStatus::failed_setup ? db::RunPhase::failed_setup : db::RunPhase::failed_spawn;
  return store.write([&](db::Tx& tx) {
    return db::ledger::update_agent_run_phase(tx, node_id, status, phase, std::string(error));
  });
}

// A stop cancelled the set-up: the run closes "cancelled", as a stopped run does, and what was made
// of its worktree goes with its clean-up. Once the application's stop has begun it records nothing,
// as a failed set-up then does.
Status close_cancelled_setup(const app::AppHandle& app, const RunDeps& deps, const StartAgentRunIntent& intent) {
  const std::string& node = intent.assistant_node_id;
  if (stop_gate::stop_begun()) {
    logging::backend_log("[AGENT_WORKTREE] event=run_left_for_next_start node_id=" + node +
                         " stage=setup cause=" + std::string(cancellation::kCancelled));
    return stop_gate::ended_by_the_stop();
  }
  logging::backend_log("[AGENT_WORKTREE] event=setup_cancelled node_id=" + node);
  Status closed = finalize_setup_failure(app, deps, intent, db::RunStatus::cancelled, kSetupCancelledReason);
  if (!closed)
    logging::backend_log("[AGENT_WORKTREE] event=setup_cancel_finalize_error node_id=" + node + " err=" + closed.error());
  else
    cleanup_worktree_after_finalize(deps, node, intent.repo_path, "cleanup_after_setup_cancelled");
  return {};
}

// Spawns the run's agent in its new worktree, with the run context completed for it. The worktree
// exists: a settings file that became unreadable meanwhile is a spawn failure.
Result<uint32_t> spawn_run_agent(const app::AppHandle& app, const RunDeps& deps, const StartAgentRunIntent& intent,
                                 const git_workspace::WorktreeInfo& worktree) {
  auto config = TRY(worktree_config::load_agent_worktree_config(intent.repo_path));
  SpawnRequest spawn;
  spawn.agent_type = intent.agent_type;
  spawn.working_dir = worktree.worktree_path;
  spawn.args = intent.args;
  spawn.node_id = intent.assistant_node_id;
  spawn.auth_token = intent.auth_token;
  spawn.trace_id = intent.trace_id;
  spawn.login_profile_id = intent.login_profile_id;
  spawn.run_context = completed_run_context(intent, worktree.worktree_path, worktree.branch_name);
  spawn.worktree_config = std::move(config);
  spawn.counts_in_flight = true;
  return spawn_agent_internal(app, deps, std::move(spawn));
}

}  // namespace

bool fail_run_setup(const app::AppHandle& app, const RunDeps& deps, const StartAgentRunIntent& intent,
                    db::RunStatus status, const std::string& error) {
  if (stop_gate::stop_begun()) {
    logging::backend_log("[AGENT_WORKTREE] event=run_left_for_next_start node_id=" + intent.assistant_node_id +
                         " stage=setup cause=" + error);
    return false;
  }
  Status closed = mark_failed(*deps.store, intent.assistant_node_id, status, error);
  Status finalized = finalize_setup_failure(app, deps, intent, status, error);
  if (closed) closed = std::move(finalized);
  if (!closed)
    logging::backend_log("[AGENT_WORKTREE] event=setup_failure_finalize_error node_id=" + intent.assistant_node_id +
                         " status=" + std::string(db::to_text(status)) + " err=" + closed.error());
  return true;
}

AgentRunContext completed_run_context(const StartAgentRunIntent& intent, std::string_view worktree_path,
                                      std::string_view branch_name) {
  AgentRunContext context = intent.run_context;
  context.run_id = intent.run_id;
  context.repo_path = intent.repo_path;
  context.parent_commit = intent.parent_commit;
  context.git_branch_name = std::string(branch_name);
  context.auth_user_id = intent.current_user_id;
  Json& data = context.execution_data;
  if (data.is_object()) {
    data["workspace_id"] = intent.workspace_id ? Json(*intent.workspace_id) : Json();
    if (!data.contains("meta")) data["meta"] = Json::object();
    if (Json& meta = data["meta"]; meta.is_object()) {
      meta["git_worktree_path"] = std::string(worktree_path);
      meta["git_branch_name"] = std::string(branch_name);
      meta["base_commit_sha"] = intent.parent_commit;
    }
  }
  return context;
}

Status run_agent_lifecycle_background(const app::AppHandle& app, const RunDeps& deps,
                                      const StartAgentRunIntent& intent, RunSetup& setup, bool& spawned) {
  spawned = false;
  if (!deps.store || !deps.registry) return fail(std::string("The store and the run registry must be managed before runs start."));

  git_workspace::CreateAgentWorktreeRequest request;
  request.repo_path = intent.repo_path;
  request.node_id = intent.assistant_node_id;
  request.parent_commit = intent.parent_commit;
  request.run_id = intent.run_id;
  request.workspace_id = intent.workspace_id;
  request.agent_type = intent.agent_type;
  // Creation records "spawning" once the worktree is ready, so a crash before the spawn's own row
  // write still shows that the worktree exists. It runs under the set-up's cancellation: a stop of
  // the run ends its git and every wait of it (for a thread of the blocking pool, for the
  // repository's lock while another operation holds it), whatever it waits for.
  auto worktree = [&] {
    cancellation::Scope scope(setup.cancellation());
    return app.runtime().run_blocking<git_workspace::WorktreeInfo>(
        "Agent worktree", [&] { return worktree_ledger::create_agent_worktree(deps.store, request); });
  }();
  if (setup.cancelled()) return close_cancelled_setup(app, deps, intent);
  if (!worktree) {
    fail_run_setup(app, deps, intent, db::RunStatus::failed_setup, worktree.error());
    return fail(worktree.error());
  }

  Result<uint32_t> pid = fail(std::string());
  // A stop that came since the worktree was made keeps the agent from starting.
  if (!setup.spawn_unless_cancelled([&] { pid = spawn_run_agent(app, deps, intent, *worktree); }))
    return close_cancelled_setup(app, deps, intent);
  if (!pid) {
    // The worktree goes only with a recorded failure: a run the stop cut short keeps it.
    if (fail_run_setup(app, deps, intent, db::RunStatus::failed_spawn, pid.error()))
      cleanup_worktree_after_finalize(deps, intent.assistant_node_id, intent.repo_path, "cleanup_after_spawn_failure");
    return fail(pid.error());
  }
  spawned = true;
  return {};
}

void run_agent_lifecycle_thread(const app::AppHandle& app, const RunDeps& deps, StartAgentRunIntent intent,
                                SharedRunSetup setup) {
  bool spawned = false;
  Status done = run_agent_lifecycle_background(app, deps, intent, *setup, spawned);
  if (!done) logging::backend_log("[AGENT_WORKTREE] event=start_agent_run.background_error err=" + done.error());
  // Last: a stop of the set-up waits for this, so it answers once the run is closed and cleaned up.
  end_run_setup(deps, intent, setup, spawned);
}

void end_run_setup(const RunDeps& deps, const StartAgentRunIntent& intent, const SharedRunSetup& setup, bool spawned) {
  if (!deps.registry) return;
  if (Status ended = deps.registry->end_setup(intent.assistant_node_id, setup); !ended)
    logging::backend_log("[AGENT_WORKTREE] event=setup_end_failed node_id=" + intent.assistant_node_id +
                         " err=" + ended.error());
  if (!spawned) deps.registry->runs_in_flight.end();
}

Status finalize_setup_failure(const app::AppHandle& app, const RunDeps& deps, const StartAgentRunIntent& intent,
                              db::RunStatus status, std::string_view error) {
  // A cancelled set-up is no failure: the run closes as a stopped one, with no error recorded.
  const bool failed = status != db::RunStatus::cancelled;
  const std::string& node = intent.assistant_node_id;
  const std::string status_text(db::to_text(status));
  db::Store* store = deps.store.get();
  Status ledger = store ? store->write([&](db::Tx& tx) {
    return db::ledger::mark_agent_run_finalized(tx, node, status, false, std::nullopt);
  })
                        : Status(fail(std::string("the store is not open")));

  Status node_result = [&]() -> Status {
    if (!store) return fail(std::string("the store is not open"));
    auto stored = TRY(store->read([&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, node); }));
    std::optional<Json> payload;
    if (stored)
      if (auto parsed = common::parse_json(*stored)) payload = parsed->is_object() ? *parsed : Json::object();
    std::optional<std::string> workspace_id = intent.workspace_id;
    if (!workspace_id) workspace_id = workspace_id_from_execution_data(intent.run_context.execution_data);
    if (!workspace_id)
      return fail("Cannot persist " + status_text + " for " + node + " without a workspace id.");
    if (!payload)
      payload = Json{{"id", node}, {"workspaceId", *workspace_id}, {"role", "assistant"}, {"content", ""}};
    const std::string now = common::rfc3339_millis(app.clock().now_unix_millis());
    Json& p = *payload;
    p["id"] = node;
    p["workspaceId"] = *workspace_id;
    p["role"] = "assistant";
    if (!p.contains("content")) p["content"] = "";
    p["status"] = status_text;
    p["updatedAt"] = now;
    Json data = Json::object();
    if (auto it = p.find("execution_data"); it != p.end() && it->is_object()) data = *it;
    merge_json_value(data, intent.run_context.execution_data);
    if (data.is_object()) {
      data["ended_at"] = now;
      data["last_terminal_status"] = status_text;
      if (failed) {
        data["setup_error"] = std::string(error);
        data["failure_reason"] = std::string(error);
      }
    }
    p["execution_data"] = std::move(data);
    const std::string text = common::to_compact(p);
    return store->write([&](db::Tx& tx) { return db::nodes::upsert_local_node(tx, node, *workspace_id, text); });
  }();

  if (failed)
    emit_agent_event(app, deps, node, Json{{"type", "error"}, {"data", std::string(error)}, {"phase", status_text}});
  emit_agent_event(app, deps, node,
                   Json{{"type", "exit"}, {"status", status_text}, {"reason", std::string(error)}, {"phase", "terminal"}});
  if (!ledger) return ledger;
  return node_result;
}

}  // namespace agents
