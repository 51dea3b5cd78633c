/*
 * Admits an agent run and hands it to a lifecycle thread, answering without waiting for that
 * thread. Input is checked and the repository path settled first, because the planned worktree,
 * the ledger row and the thread's copy of the intent all use the result. The store's admission
 * then decides the path: a run it already holds is answered from its row, and a new one goes on to
 * the MCP context, the registry and the thread. The registry may be absent, and the run then
 * starts without being counted or registered there.
 */
#include "agents/start_run.h"

#include <thread>

#include "agents/agent_state.h"
#include "agents/execution_data.h"
#include "agents/lifecycle.h"
#include "agents/run_services.h"
#include "app/mcp_context.h"
#include "common/absolute_path.h"
#include "common/owned_threads.h"
#include "common/utf8.h"
#include "db/leases/leases.h"
#include "db/ledger/ledger.h"
#include "db/store.h"
#include "git/git_runner.h"
#include "git/worktree_layout.h"
#include "graph/workspace_folders.h"
#include "log/logging.h"
#include "login/login_profiles.h"
#include "login/profile_metadata.h"

namespace agents {

using common::Json;

namespace {

// Stores a progress mark in a write of its own. A failed write is logged and not returned, so a
// lost mark does not stop the start.
void record_stage(db::Store& store, const StartAgentRunIntent& intent, std::string_view stage) {
  Status recorded = store.write([&](db::Tx& tx) {
    return db::leases::record_agent_prelaunch_stage(tx, intent.assistant_node_id, intent.run_id, stage);
  });
  if (!recorded)
    logging::backend_log("[AGENT_PRELAUNCH] event=stage_persist_failed node_id=" + intent.assistant_node_id +
                         " run_id=" + intent.run_id + " stage=" + std::string(stage) + " err=" + recorded.error());
}

// Compact JSON handed to the ledger together with the new row; its status and phase must agree
// with the accepted values set on that row.
std::string admission_payload(const StartAgentRunIntent& intent) {
  return common::to_compact(Json{{"nodeId", intent.assistant_node_id},
                                 {"phase", "accepted"},
                                 {"run_id", intent.run_id},
                                 {"status", "accepted"},
                                 {"type", "agent:lifecycle"}});
}

// An empty workspace id counts as no workspace, so the stricter path check applies to it.
bool names_workspace(const StartAgentRunIntent& intent) {
  return intent.workspace_id && !intent.workspace_id->empty();
}

// Without a workspace the page names the repository to act in, as it is given: it must be absolute.
// With one, the path only names the workspace's folder, read trimmed by the repository check, and a
// blank one stands for that folder; what is left once trimmed must be absolute.
Status check_requested_repo_path(const StartAgentRunIntent& intent) {
  if (!names_workspace(intent)) return common::check_absolute_path("repoPath", intent.repo_path);
  const std::string_view trimmed = common::utf8::trim(intent.repo_path);
  // With a workspace, "  " passes here and is resolved later, whereas without one the untrimmed
  // path goes to the absolute check.
  if (trimmed.empty()) return {};
  return common::check_absolute_path("repoPath", trimmed);
}

}  // namespace

Result<StartAgentRunResponse> start_agent_run_internal(const app::AppHandle& app, const RunDeps& deps,
                                                       StartAgentRunIntent intent) {
  return start_agent_run(app, deps, std::move(intent), RepoPath::resolve);
}

Result<StartAgentRunResponse> start_agent_run(const app::AppHandle& app, const RunDeps& deps,
                                              StartAgentRunIntent intent, RepoPath repo_path) {
  // The ids name the worktree, the branch and the artifact folder: one plain component each.
  TRY(git_workspace::check_path_component(intent.run_id, "run id"));
  TRY(git_workspace::check_path_component(intent.assistant_node_id, "assistant node id"));
  if (repo_path == RepoPath::resolve) TRY(check_requested_repo_path(intent));
  db::Store* store = deps.store.get();
  if (!store) return fail(std::string("The store is not open."));

  record_stage(*store, intent, "native_command_received");
  // The resolved path replaces the one in the intent, so the worktree root, the ledger row and the
  // lifecycle thread work from the same folder.
  if (repo_path == RepoPath::resolve && names_workspace(intent))
    intent.repo_path = TRY(graph::resolve_trusted_local_workspace_repo_path(*store, *intent.workspace_id,
                                                                            intent.current_user_id, intent.repo_path));
  // Runs also when no profile is named, which is why it stands outside the block below.
  TRY(login_profiles::require_managed_login_profile(intent.agent_type, intent.login_profile_id));
  if (intent.login_profile_id) {
    const RunServices services = run_services(deps);
    auto profile = TRY(services.ensure_profile_ready(app, *store, *intent.login_profile_id));
    // A profile serves one provider, and that name must equal the agent type exactly.
    if (profile.provider != intent.agent_type)
      return fail("Login profile " + *intent.login_profile_id + " is for " + profile.provider + ", not " +
                  intent.agent_type);
    // Must come before the row is filled and the thread is started: both read execution_data from
    // the intent, the row for its parent node id.
    intent.run_context.execution_data =
        login_profiles::metadata_with_login_profile(std::move(intent.run_context.execution_data), profile);
  }
  // Each stage is stored as it is reached, so a start that stalls here shows how far it got.
  record_stage(*store, intent, "worktree_preview_started");
  // The node id is the last path component, so node "n1" gets the folder "n1" under the root.
  // These are planned names, and the admission below may answer with stored ones instead.
  auto root = TRY(git_workspace::worktree_root(intent.repo_path));
  const std::string worktree_path = (root / intent.assistant_node_id).string();
  const std::string branch_name = git_workspace::agent_branch_name(intent.assistant_node_id);
  record_stage(*store, intent, "worktree_preview_completed");

  db::AgentRunLedgerUpsert row;
  row.run_id = intent.run_id;
  row.user_node_id = parent_id_from_execution_data(intent.run_context.execution_data);
  row.assistant_node_id = intent.assistant_node_id;
  row.workspace_id = intent.workspace_id;
  row.repo_path = intent.repo_path;
  row.worktree_path = worktree_path;
  row.branch_name = branch_name;
  row.parent_commit = intent.parent_commit;
  row.agent_type = intent.agent_type;
  row.status = db::RunStatus::accepted;
  row.phase = db::RunPhase::accepted;
  row.login_profile_id = intent.login_profile_id;
  const std::string payload = admission_payload(intent);
  // Row and payload go to the ledger in one write. A refusal returns here, before the MCP context
  // or the registry is touched.
  auto admission = TRY(store->write([&](db::Tx& tx) { return db::ledger::admit_agent_run(tx, row, payload); }));

  if (auto* existing = std::get_if<db::AlreadyAdmitted>(&admission)) {
    logging::backend_log("[AGENT_PRELAUNCH] event=duplicate_start_reused node_id=" + intent.assistant_node_id +
                         " run_id=" + intent.run_id + " status=" + existing->status);
    // The stored worktree and branch win over the ones just planned, which fill in where the row
    // has none.
    StartAgentRunResponse response{intent.run_id, intent.assistant_node_id,
                                   existing->worktree_path.value_or(worktree_path),
                                   existing->branch_name.value_or(branch_name), std::nullopt, existing->status};
    // The ledger's pid is a signed 64-bit number and the answer's is unsigned 32-bit. A stored -1
    // or 4294967296 leaves pid empty instead of wrapping to another process's number.
    if (existing->pid && *existing->pid >= 0 && *existing->pid <= int64_t{UINT32_MAX})
      response.pid = static_cast<uint32_t>(*existing->pid);
    return response;
  }

  TRY(app::set_mcp_current_context(app, intent.auth_token, intent.workspace_id));

  AgentState* registry = deps.registry.get();
  // Counted before the thread exists. A repeated start has already returned above, so it is not
  // counted a second time.
  if (registry) registry->runs_in_flight.begin();
  // From here until its agent is spawned, a stop of the run finds it through its set-up.
  SharedRunSetup setup = std::make_shared<RunSetup>();
  if (registry)
    if (auto registered = registry->begin_setup(intent.assistant_node_id)) setup = std::move(*registered);
  try {
    // Captured by value because this function returns while the thread may still be running. The
    // intent is copied, not moved, since the error path and the answer below still read it; setup
    // is a shared pointer, so both sides see one object.
    common::owned_threads::start(
        [app, deps, intent, setup] { run_agent_lifecycle_thread(app, deps, intent, setup); });
  } catch (const std::system_error& e) {
    // No thread, no worktree and no child: the run is closed as a set-up failure at once.
    const std::string error = std::string("Could not start the run's lifecycle thread: ") + e.what();
    fail_run_setup(app, deps, intent, db::RunStatus::failed_setup, error);
    end_run_setup(deps, intent, setup, false);
    return fail(error);
  }
  // No pid yet: the child is spawned later, by the lifecycle thread.
  return StartAgentRunResponse{intent.run_id, intent.assistant_node_id, worktree_path, branch_name, std::nullopt,
                               "accepted"};
}

}  // namespace agents
