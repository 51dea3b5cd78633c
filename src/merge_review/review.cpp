#include "merge_review/review.h"

#include <signal.h>

#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "app/async_runtime.h"
#include "git/worktree_config.h"
#include "merge_review/file_context.h"
#include "merge_review/run_log.h"
#include "merge_review/runner_invocation.h"
#include "merge_review/runner_output.h"
#include "process/child_groups.h"
#include "process/stop_gate.h"

namespace merge_review {

namespace {

// What the handlers of one review's runner share. They hold the application and the registry
// weakly: both own the runner, and through it these handlers. The store, the application's, is
// held weakly as well, so a review outlives it no longer than the application.
struct ReviewRun {
  app::WeakAppHandle app;
  std::weak_ptr<db::Store> store;
  std::weak_ptr<MergeReviewState> state;
  std::string run_id;
  pid_t pid = 0;
  // Set once the start has registered the runner (or given up); the exit handler waits for it, so
  // a runner that ends at once is never handled before it is registered.
  std::promise<void> registered;
  std::shared_future<void> registered_future = registered.get_future().share();

  ReviewRun(const app::AppHandle& app, const std::shared_ptr<db::Store>& store,
            const std::shared_ptr<MergeReviewState>& state, std::string run_id)
      : app(app), store(store), state(state), run_id(std::move(run_id)) {}
};

int exit_code_of(const child_process::ExitStatus& status) { return status.code().value_or(-1); }

// The run's workspace, taken out of the registry; none when it is not there or the lock is poisoned.
std::optional<ReviewWorkspace> take_workspace(MergeReviewState& state, const std::string& run_id) {
  auto workspaces = state.workspaces.lock();
  if (!workspaces) return std::nullopt;
  auto it = (*workspaces)->find(run_id);
  if (it == (*workspaces)->end()) return std::nullopt;
  ReviewWorkspace workspace = std::move(it->second);
  (*workspaces)->erase(it);
  return workspace;
}

// The runner has exited on its own: ends what it left running in its group, records the outcome,
// removes the worktree and reports a failed exit. Does nothing for a run that a stop took over.
void handle_runner_exit(const std::shared_ptr<ReviewRun>& run, const Result<process_stream::StreamExit>& ended) {
  run->registered_future.wait();
  auto app = run->app.lock();
  auto state = run->state.lock();
  if (!app || !state) return;
  RunnerHandle runner;
  {
    auto runs = state->runs.lock();
    if (!runs) return;
    auto it = (*runs)->find(run->run_id);
    if (it == (*runs)->end()) return;  // stopped: the stop finishes the run
    runner = std::move(it->second);
    (*runs)->erase(it);
  }
  (void)child_groups::stop_process_group(run->pid);
  // A runner that could not be watched to its end counts as ended by a signal.
  const child_process::ExitStatus status = ended ? ended->status : child_process::ExitStatus(SIGKILL);
  if (!ended) append_merge_review_backend_log(*app, run->run_id, "lifecycle", "watch_failed err=" + ended.error());
  const int code = exit_code_of(status);
  // A runner the shutdown ended is cancelled by the quit, not failed.
  const std::string_view final_status = end_status_recorded(status.success() ? "completed" : "failed");
  if (auto workspace = take_workspace(*state, run->run_id)) {
    update_merge_review_session_status(run->store.lock().get(), run->run_id, final_status, workspace->repo_path, workspace->worktree_path);
    append_merge_review_backend_log(*app, run->run_id, "lifecycle",
                                    "process_exit status=" + std::string(final_status) + " code=" + std::to_string(code));
    cleanup_review_workspace(run->run_id, *workspace);
  }
  if (final_status == "failed")
    emit_review_event(*app, status_event(run->run_id, "failed", "Merge review exited with code " + std::to_string(code)));
  else if (final_status == "cancelled")
    emit_review_event(*app, status_event(run->run_id, "cancelled", kCancelledMessage));
  state->in_flight.end();
}

process_stream::StreamHandlers review_handlers(const std::shared_ptr<ReviewRun>& run) {
  process_stream::StreamHandlers handlers;
  handlers.on_stdout_lines = [run](std::vector<std::string> lines) {
    if (auto app = run->app.lock()) handle_stdout_lines(*app, run->store.lock().get(), run->run_id, lines);
  };
  handlers.on_stderr_line = [run](std::string line) {
    if (auto app = run->app.lock()) handle_stderr_line(*app, run->store.lock().get(), run->run_id, line);
  };
  handlers.on_exit = [run](Result<process_stream::StreamExit> ended) { handle_runner_exit(run, ended); };
  return handlers;
}

// Puts the run in the registry: its workspace first, then its runner.
Status register_review(MergeReviewState& state, const std::string& run_id, const ReviewWorkspace& workspace,
                       RunnerHandle runner) {
  {
    auto workspaces = TRY(state.workspaces.lock());
    (*workspaces)[run_id] = workspace;
  }
  auto runs = TRY(state.runs.lock());
  (*runs)[run_id] = std::move(runner);
  state.in_flight.begin();
  return {};
}

// Everything of the start after the session exists; the caller undoes the worktree on failure.
Status launch_review(const app::AppHandle& app, const std::shared_ptr<db::Store>& store,
                     const agents::RunServices& services, const std::shared_ptr<MergeReviewState>& state,
                     const StartMergeReviewRequest& request, const ReviewScope& scope, const std::string& run_id,
                     const ReviewWorkspace& workspace) {
  // Gathered before the record is built: an early return must not leave it half made.
  auto contexts = TRY(gather_file_contexts(scope));
  MergeReviewPayload payload{request.target_commit, request.source_commits, std::move(contexts)};
  const auto worktree_config = TRY(worktree_config::load_agent_worktree_config(request.repo_path));
  const auto payload_file = TRY(write_input_file(workspace.worktree_path, RunnerMode::review, to_json(payload)));
  AgentSettings agent{request.agent_type, request.agent_name, request.cli_args, request.prompt_flag,
                      request.selected_model_id};
  common::Json config = runner_config(RunnerMode::review, agent, payload_file, workspace.worktree_path);
  TRY(add_codex_adapter_command_to_config(app, services, config));

  // No runner starts once the application shuts down: nothing would stop it before the exit.
  if (stop_gate::stop_begun()) return fail(kEndedByShutdown);
  auto run = std::make_shared<ReviewRun>(app, store, state, run_id);
  const app::WeakAppHandle weak_app(app);
  process_stream::Post post = [weak_app](std::function<void()> task) {
    if (auto live = weak_app.lock()) (void)live->runtime().spawn_blocking(std::move(task));
  };
  auto started = start_runner(app, services, RunnerStart{run_id, workspace.worktree_path, std::move(config), worktree_config},
                              std::move(post), review_handlers(run));
  if (!started) {
    run->registered.set_value();
    return fail(started.error());
  }
  RunnerHandle runner(std::move(*started));
  run->pid = runner->pid();
  Status registered = register_review(*state, run_id, workspace, runner);
  if (!registered) {
    // A runner nobody could stop later goes now, with everything it started.
    (void)runner->stop();
    run->registered.set_value();
    return registered;
  }
  run->registered.set_value();
  return {};
}

// A stopped runner's end: the session "cancelled", the worktree gone, one "cancelled" event.
Status finish_stopped_review(const app::AppHandle& app, db::Store* store, MergeReviewState& state,
                             const std::string& run_id) {
  std::optional<ReviewWorkspace> workspace;
  {
    auto workspaces = TRY(state.workspaces.lock());
    if (auto it = workspaces->find(run_id); it != workspaces->end()) {
      workspace = std::move(it->second);
      workspaces->erase(it);
    }
  }
  if (workspace) {
    update_merge_review_session_status(store, run_id, "cancelled", workspace->repo_path, workspace->worktree_path);
    append_merge_review_backend_log(app, run_id, "lifecycle", "cancelled");
    cleanup_review_workspace(run_id, *workspace);
  } else {
    update_merge_review_session_status(store, run_id, "cancelled", std::nullopt, std::nullopt);
    append_merge_review_backend_log(app, run_id, "lifecycle", "cancelled");
  }
  emit_review_event(app, status_event(run_id, "cancelled", kCancelledMessage));
  return {};
}

Result<StartMergeReviewResponse> start_review(const app::AppHandle& app, const agents::RunDeps& deps,
                                              const std::shared_ptr<MergeReviewState>& state,
                                              StartMergeReviewRequest request) {
  const std::shared_ptr<db::Store>& store = deps.store;
  if (request.source_commits.empty()) return fail(std::string("No source commits provided"));
  if (request.files.empty()) return fail(std::string("No files to review"));
  TRY(check_agent_type(request.agent_type));
  const ReviewScope scope = TRY(check_review_scope(request.repo_path, request.target_commit, request.source_commits,
                                                   request.source_labels, request.files));
  // Once the application shuts down no review starts: nothing has been made yet, nothing is recorded.
  if (stop_gate::stop_begun()) return fail(kEndedByShutdown);
  auto [run_id, workspace] = TRY(create_review_workspace(request.repo_path, scope.target_id));
  initialize_merge_review_session(app, store.get(), run_id, workspace, "review");
  Status launched = launch_review(app, store, agents::run_services(deps), state, request, scope, run_id, workspace);
  if (!launched) {
    // A start the shutdown cut short (its git ended, or its runner refused) is cancelled, not failed.
    const std::string_view status =
        update_merge_review_session_status(store.get(), run_id, "failed", std::nullopt, std::nullopt);
    append_merge_review_backend_log(app, run_id, "lifecycle",
                                    "start_" + std::string(status) + " err=" + launched.error());
    cleanup_review_workspace(run_id, workspace);
    return fail(status == "cancelled" ? kEndedByShutdown : launched.error());
  }
  return StartMergeReviewResponse{run_id};
}

}  // namespace

Result<StartMergeReviewResponse> start_merge_review_blocking(const app::AppHandle& app, const agents::RunDeps& deps,
                                                             const std::shared_ptr<MergeReviewState>& state,
                                                             StartMergeReviewRequest request) {
  auto started = start_review(app, deps, state, std::move(request));
  // A start the stop cut short, whichever of its steps the stop refused or ended, is answered as
  // the review's cancellation.
  if (!started && stop_gate::ended_by_stop(started.error())) return fail(kEndedByShutdown);
  return started;
}

Status stop_merge_review(const app::AppHandle& app, db::Store* store, MergeReviewState& state,
                         const std::string& run_id) {
  RunnerHandle runner;
  {
    auto runs = TRY(state.runs.lock());
    auto it = runs->find(run_id);
    if (it == runs->end()) return fail("No merge review run found for " + run_id);
    runner = std::move(it->second);
    runs->erase(it);
  }
  (void)runner->stop();
  Status finished = finish_stopped_review(app, store, state, run_id);
  state.in_flight.end();
  return finished;
}

Result<bool> is_merge_review_running(MergeReviewState& state, const std::string& run_id) {
  auto runs = TRY(state.runs.lock());
  return runs->contains(run_id);
}

void stop_all_merge_reviews(const app::AppHandle& app, db::Store* store, MergeReviewState& state) {
  std::vector<std::pair<std::string, RunnerHandle>> stopping;
  {
    auto runs = state.runs.lock();
    if (!runs) return;
    for (auto& [run_id, runner] : **runs) stopping.emplace_back(run_id, std::move(runner));
    (*runs)->clear();
  }
  // Every group is signalled before any is waited for, so the grace periods run side by side.
  for (auto& [run_id, runner] : stopping) runner->request_stop();
  for (auto& [run_id, runner] : stopping) {
    (void)runner->stop();
    (void)finish_stopped_review(app, store, state, run_id);
    state.in_flight.end();
  }
}

}  // namespace merge_review
