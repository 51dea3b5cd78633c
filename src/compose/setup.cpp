#include "compose/setup.h"

#include <chrono>

#include "agents/agent_state.h"
#include "agents/creation_recovery.h"
#include "agents/recovery.h"
#include "common/absolute_path.h"
#include "agents/watchdog.h"
#include "agents/run_services.h"
#include "agents/activity_hold.h"
#include "agents/spawn.h"
#include "agents/start_run.h"
#include "agents/stop.h"
#include "app/mcp_context.h"
#include "launch/launch_service.h"
#include "thread_control/thread_control_service.h"
#include "agents/worktree_ledger.h"
#include "diagnostics/metric_kit.h"
#include "log/logging.h"
#include "process/process_table.h"
#include "process/stop_gate.h"
#include "common/file_io.h"
#include "ipc/mounted_events.h"
#include "common/time_format.h"
#include "db/ledger/ledger.h"
#include "db/reconcile/reconcile.h"
#include "db/store.h"
#include "git/agent_worktree.h"
#include "graph/workspace_folders.h"
#include "launch/launch_recovery.h"
#include "login/login_profiles_startup.h"
#include "login/profile_lifecycle.h"
#include "mcp/server.h"
#include "merge_review/review.h"
#include "merge_review/review_state.h"
#include "merge_review/startup_reclaim.h"
#include "platform/data_folder_lock.h"
#include "runtime_model_catalog/background_refresh.h"
#include "terminal/terminal_state.h"
#include "terminal/worktree_reclaim.h"

namespace app_setup {
namespace {

// Every trace line goes to backend.log (time-prefixed) and, bare, to standard error.
void trace(const std::string& text) { logging::backend_log(text); }

// Writes "{prefix}{count}" when a recovery step changed something.
void trace_count(const std::string& prefix, uint64_t count) {
  if (count != 0) trace(prefix + std::to_string(count));
}

// Reclaims orphaned agent worktrees in every repository the ledger knows; never fails set-up.
void reclaim_agent_worktrees(db::Store& store) {
  auto repos = store.read([](db::ReadTx& tx) { return db::ledger::list_agent_run_repo_paths(tx); });
  if (!repos) {
    trace("[AGENT_WORKTREE] event=startup_reconcile.list_repos_error err=" + repos.error());
    return;
  }
  uint64_t total = 0;
  worktree_ledger::LedgerRunLookup runs(store);
  for (const std::string& repo : *repos) {
    // A stored path that is not absolute names no repository (it would be read against the
    // application's working folder).
    if (!common::is_absolute_path(repo)) continue;
    auto reclaimed = git_workspace::reconcile_orphaned_agent_worktrees(repo, runs);
    if (reclaimed) total += static_cast<uint64_t>(*reclaimed);
    else trace("[AGENT_WORKTREE] event=startup_reconcile.error repo=" + repo + " err=" + reclaimed.error());
  }
  trace_count("[AGENT_WORKTREE] event=startup_reconcile.reclaimed count=", total);
}

// The data and cache folders, and the logins' runtime homes inside the cache, hold prompts, agent
// output and credentials: created private, and narrowed when an earlier version left them open.
void make_application_folders_private(const platform::AppDirs& dirs) {
  std::error_code ec;
  for (const auto& dir : {dirs.data_dir, dirs.cache_dir, dirs.cache_dir / "login-profiles"}) {
    if (dir.empty() || (dir == dirs.cache_dir / "login-profiles" && !std::filesystem::exists(dir, ec))) continue;
    if (Status made = common::make_private_dir(dir); !made)
      trace("[Setup] event=private_folder.failed path=" + dir.string() + " err=" + made.error());
  }
}

// What a gone instance left of its merge reviews (runners, sessions, worktrees) and of its terminals
// (worktrees) is ended and removed; never fails set-up.
void reclaim_reviews_and_terminals(const app::AppHandle& app, db::Store& store) {
  auto reviews = merge_review::reclaim_unfinished_merge_reviews(app, &store);
  if (!reviews) trace("[merge-review] event=startup_reclaim.failed err=" + reviews.error());
  else trace_count("[merge-review] event=startup_reclaim.sessions_failed count=", *reviews);
  trace_count("[TERMINAL_WORKTREE] event=startup_reclaim.removed count=",
              terminal::reclaim_terminal_worktrees(app.dirs().data_dir));
}

// Whether the application's stop has begun, in which case the repairs not yet done are left for
// the next start (which does them all again) and set-up goes no further.
bool stop_has_begun() {
  if (!stop_gate::stop_begun()) return false;
  trace("[Setup] event=repairs_left_for_next_start reason=shutting_down");
  return true;
}

// The repairs of what an instance that is gone left unfinished, in order: its processes still
// working in run worktrees, runs whose journal ended, clean-ups cut short, resumable runs, the run
// ledger, prelaunch nodes, node timelines, orphaned worktrees and login profiles mid-check. A stop
// that comes meanwhile ends them between two steps (each step also lets its runs go once the stop
// has begun): a reconciliation must never park the runs a cut-short resume left untouched.
Status repair_what_the_last_instance_left(const app::AppHandle& app, db::Store& store) {
  const agents::RunDeps deps = agents::run_deps_of(app);
  // A previous instance's adapters (and gits) still working in their worktrees go first, so
  // nothing works beside a recovered or resumed run, or in a worktree parked for inspection.
  if (auto orphans = agents::stop_orphaned_run_process_groups(deps, app.dirs().data_dir); !orphans)
    trace("[AGENT_RECOVERY] event=orphan_process_groups.failed err=" + orphans.error());
  if (stop_has_begun()) return {};
  // A run cut short inside its worktree's creation has no worktree to preserve: its branch goes and
  // it is parked saying so, before the reconciliation below would say otherwise.
  if (auto parked = agents::settle_interrupted_worktree_creations(deps.store.get()))
    trace_count("[AGENT_RECOVERY] event=startup_interrupted_worktree_creation.parked count=", *parked);
  else
    trace("[AGENT_RECOVERY] event=startup_interrupted_worktree_creation.failed err=" + parked.error());
  if (stop_has_begun()) return {};
  trace_count("[AGENT_RECOVERY] event=startup_terminal_journal_replay.recovered count=",
              TRY(agents::recover_terminal_agent_runs_from_journal(app, deps)));
  if (stop_has_begun()) return {};
  trace_count("[AGENT_RECOVERY] event=startup_interrupted_cleanup.finished count=",
              TRY(agents::finish_interrupted_cleanups(app, deps)));
  if (stop_has_begun()) return {};
  trace_count("[AGENT_RECOVERY] event=startup_provider_resume.resumed count=",
              TRY(agents::resume_interrupted_agent_runs_on_startup(app, deps)));
  if (stop_has_begun()) return {};
  // Resumed runs are live again: reconciliation leaves every node with a live child alone.
  std::vector<std::string> live_nodes;
  if (auto registry = app.try_state<agents::AgentState>())
    if (auto sessions = registry->session_pids())
      for (const auto& [node, _] : *sessions) live_nodes.push_back(node);
  // Each reconciliation asks the stop gate inside its transaction: a run the stop ended after the
  // live ones were listed is left for the next start, not parked.
  auto classified = store.write([&](db::Tx& tx) -> Result<uint64_t> {
    if (stop_gate::stop_begun()) return stop_gate::ended_by_the_stop();
    return db::reconcile::reconcile_agent_runs_on_startup_sparing(tx, live_nodes);
  });
  if (stop_has_begun()) return {};
  trace_count("[AGENT_RECOVERY] event=startup_reconcile classified_needs_user_action count=", TRY(classified));
  auto stale = store.write([](db::Tx& tx) -> Result<uint64_t> {
    if (stop_gate::stop_begun()) return stop_gate::ended_by_the_stop();
    return db::reconcile::reconcile_stale_prelaunch_local_nodes(tx, 60, "startup");
  });
  if (stop_has_begun()) return {};
  trace_count("[AGENT_RECOVERY] event=startup_reconcile.prelaunch_local_failed_setup count=", TRY(stale));
  trace_count("[AGENT_RECOVERY] event=startup_reconcile.legacy_local_timelines count=",
              TRY(store.write([](db::Tx& tx) { return db::reconcile::repair_legacy_local_node_timelines(tx, 100); })));
  if (stop_has_begun()) return {};
  reclaim_agent_worktrees(store);
  if (stop_has_begun()) return {};
  reclaim_reviews_and_terminals(app, store);
  trace_count("[LOGIN_PROFILE] event=startup_reconcile reset_orphaned_checking count=",
              TRY(login_profiles::reconcile_login_profiles_on_startup(store)));
  return {};
}

// A launch's store and the application's launch seams (the defaults without them).
agent_launch::LaunchDeps launch_deps(const app::AppHandle& app, std::shared_ptr<db::Store> store) {
  auto seams = app.try_state<agent_launch::LaunchSeams>();
  return {std::move(store), seams ? *seams : agent_launch::LaunchSeams{}};
}

// What the MCP server and its tools use, from the application's state once the store is open:
// thread control works over the launch's store and seams, the run registry, its own seams and the
// one set of waiters.
mcp::McpServerDeps mcp_server_deps(const app::AppHandle& app, const agent_launch::LaunchDeps& launch) {
  auto control = std::make_shared<thread_control::ThreadControlDeps>();
  control->store = launch.store;
  control->registry = app.try_state<agents::AgentState>();
  if (auto seams = app.try_state<thread_control::ThreadControlSeams>()) control->seams = *seams;
  control->launch = launch.seams;
  if (control->registry) control->waiters = thread_control::start_activity_waiters(app, control->registry);
  auto registry = control->registry;
  return {app.try_state<app::McpContext>(), mcp::ToolContext{launch.store, std::move(control), std::move(registry)}};
}

}  // namespace

void manage_application_state(app::AppHandle& app) {
  auto registry = std::make_shared<agents::AgentState>();
  app.manage(registry);
  app.manage(std::make_shared<app::McpContext>());
  app.manage(std::make_shared<agents::RunServices>(agents::default_run_services()));
  // A launched message starts its run through the one run start.
  auto seams = std::make_shared<agent_launch::LaunchSeams>();
  // The functions below live in the application's own state, so they hold it weakly.
  const app::WeakAppHandle weak_app(app);
  seams->start_run = [weak_app](const agents::StartAgentRunIntent& intent) -> Result<agents::StartAgentRunResponse> {
    auto live = weak_app.lock();
    if (!live) return stop_gate::ended_by_the_stop();
    // The launch has just resolved the workspace's trusted folder into the intent.
    return agents::start_agent_run(*live, agents::run_deps_of(*live), intent, agents::RepoPath::already_resolved);
  };
  seams->current_mcp_auth_token = [weak_app]() -> Result<std::optional<std::string>> {
    auto live = weak_app.lock();
    std::string token = live ? app::current_mcp_auth_token(*live) : std::string();
    return token.empty() ? std::nullopt : std::optional<std::string>(std::move(token));
  };
  app.manage(std::move(seams));
  // Thread control stops delegated runs and keeps a waiting orchestrator counted as active.
  thread_control::ThreadControlSeams control;
  std::weak_ptr<agents::AgentState> weak_registry = registry;
  control.stop_agent_with_descendants = [weak_app, weak_registry](std::string_view node) -> Result<std::vector<std::string>> {
    auto live = weak_app.lock();
    auto state = weak_registry.lock();
    if (!live || !state) return fail("The run registry is not available.");
    return agents::stop_agent_with_descendants(live->try_state<db::Store>().get(), *state, node);
  };
  control.hold_run_activity = [weak_registry](std::string_view node) -> std::shared_ptr<void> {
    auto state = weak_registry.lock();
    if (!state) return nullptr;
    return std::make_shared<agents::RunActivityHold>(agents::hold_run_activity(*state, node));
  };
  app.manage(std::make_shared<thread_control::ThreadControlSeams>(std::move(control)));
  // Running merge reviews; on the way out each one's process group is stopped while the store is
  // still open, so its session ends "cancelled" and its worktree is removed.
  auto reviews = std::make_shared<merge_review::MergeReviewState>();
  app.manage(reviews);
  std::weak_ptr<merge_review::MergeReviewState> weak_reviews = reviews;
  app.add_service_stop([weak_app, weak_reviews] {
    auto live = weak_app.lock();
    auto state = weak_reviews.lock();
    if (live && state) merge_review::stop_all_merge_reviews(*live, live->try_state<db::Store>().get(), *state);
  });
  // Terminal shells end with the application: shutdown closes every session and waits briefly for
  // their worktrees' clean-up. The shells left the application's session, so the ending of child
  // process groups does not reach them.
  auto terminals = std::make_shared<terminal::TerminalState>();
  app.manage(terminals);
  app.add_service_stop([weak_terminals = std::weak_ptr<terminal::TerminalState>(terminals)] {
    if (auto live = weak_terminals.lock()) live->shutdown();
  });
}

Status run_setup(app::AppHandle& app, const SetupOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  if (options.register_updater) TRY(options.register_updater());
  auto log_paths = TRY(logging::init_logging(app.log_context()));
  trace("[Setup] Starting " + options.shell_name + " setup");
  make_application_folders_private(app.dirs());
  trace("[Setup] File logs: frontend=" + log_paths.frontend_log + " backend=" + log_paths.backend_log);
  metric_kit::platform::start(app);

  db::StoreOptions store_options;
  store_options.clock = app.clock_ptr();
  store_options.log = logging::backend_log;
  auto store = TRY(db::Store::open(app.dirs().data_dir, std::move(store_options)));
  app.manage(store);
  // The children started from here on carry the data folder in their mark: a later start on this
  // folder knows what this instance left, and one on another folder leaves it alone.
  process_table::bind_data_folder(app.dirs().data_dir);
  // One live instance per data folder: only the process holding the folder's lock may take what an
  // earlier instance left unfinished for abandoned and repair it.
  auto lock = TRY(platform::DataFolderLock::try_acquire(app.dirs().data_dir));
  const auto role = std::make_shared<platform::InstanceRole>(platform::InstanceRole{std::move(lock)});
  app.manage(role);
  // Workspaces follow their folders: git runs here, outside any store transaction. A failure
  // leaves the bindings as they were and set-up goes on.
  (void)graph::recheck_workspace_repo_paths(*store);

  if (role->repairs_allowed()) TRY(repair_what_the_last_instance_left(app, *store));
  else trace("[Setup] Another Quillbay process holds the data folder; start-up repairs left to it");
  // A stop during set-up starts none of the services below.
  TRY(stop_gate::check_open());
  app.manage(std::make_shared<login_profiles::ProfileLifecycle>(login_profiles::account_check_lifecycle(store)));

  agents::warm_run_environment(app);
  agents::start_agent_run_watchdog(app, {agents::run_deps_of(app), role->repairs_allowed()});
  runtime_model_catalog::start_background_refresh(app, store);
  trace("[PERF][Setup] Starting MCP server...");
  const agent_launch::LaunchDeps launch = launch_deps(app, store);
  mcp::start_mcp_server(app, mcp_server_deps(app, launch));
  agent_launch::start_agent_launch_recovery(app, launch);
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  trace("[PERF][Setup] MCP server started, total setup time: " + common::format_duration_nanos(elapsed.count()));
  command_registry::mount_events(app, options.events);
  return {};
}

}  // namespace app_setup
