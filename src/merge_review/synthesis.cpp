#include "merge_review/synthesis.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include "common/ids.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "merge_review/review_git.h"
#include "merge_review/run_log.h"
#include "merge_review/runner_invocation.h"
#include "merge_review/runner_output.h"
#include "merge_review/workspace.h"
#include "process/child_groups.h"
#include "process/stop_gate.h"

namespace merge_review {

using common::Json;

namespace {

// What the runner's lines leave for the waiting synthesis; a later write replaces an earlier one.
struct Slots {
  std::mutex mutex;
  std::optional<Json> result;
  std::optional<std::string> failure;

  void take_event(const Json& event) {
    const Json* type = event.contains("type") ? &event["type"] : nullptr;
    if (!type || !type->is_string()) return;
    std::lock_guard lock(mutex);
    if (*type == "result" && event.contains("result")) {
      result = event["result"];
    } else if (*type == "status" && event.value("status", Json()) == "failed" && event.contains("message") &&
               event["message"].is_string()) {
      failure = event["message"].get<std::string>();
    } else if (*type == "error" && event.contains("error") && event["error"].is_string()) {
      failure = event["error"].get<std::string>();
    }
  }
  void take_failure(const std::string& line) {
    std::lock_guard lock(mutex);
    failure = line;
  }
};

// A run id from the page names the session, its sandbox and its log lines: a UUID, or the id of a
// session a merge review made.
Status check_session_id(db::Store* store, const std::string& run_id) {
  if (common::is_uuid_text(run_id)) return {};
  if (store) {
    auto mode = store->read([&](db::ReadTx& tx) { return db::telemetry::kv_get(tx, run_id, kModeKey); });
    if (mode && *mode) return {};
  }
  return fail("Invalid merge synthesis run id `" + run_id + "`: it must be a UUID");
}

Status check_resolutions(const SynthesizeMergeResolutionsResponse& response, const std::vector<MergeReviewFileInput>& files) {
  std::set<std::string_view> requested;
  for (const MergeReviewFileInput& file : files) requested.insert(file.path);
  for (const auto& resolution : response.resolutions)
    if (!check_review_file_path(resolution.path) || !requested.contains(resolution.path))
      return fail("Merge runner returned a resolution outside the review: " + resolution.path);
  return {};
}

// The steps between the session's start and the runner's reply; the caller cleans up after them.
Result<SynthesizeMergeResolutionsResponse> run_synthesis(const app::AppHandle& app, db::Store* store,
                                                         const agents::RunServices& services,
                                                         const SynthesizeMergeResolutionsRequest& request,
                                                         const ReviewScope& scope, const std::string& session_id,
                                                         const ReviewWorkspace& workspace,
                                                         std::chrono::milliseconds deadline) {
  const MergeResolutionPayload payload = TRY(build_resolution_payload(request, scope));
  const auto payload_file = TRY(write_input_file(workspace.worktree_path, RunnerMode::synthesize, to_json(payload)));
  AgentSettings agent{request.agent_type, request.agent_name, request.cli_args, request.prompt_flag,
                      request.selected_model_id};
  Json config = runner_config(RunnerMode::synthesize, agent, payload_file, workspace.worktree_path);
  const auto worktree_config = TRY(worktree_config::load_agent_worktree_config(request.repo_path));
  auto response = TRY(run_sync_runner_with_events(app, store, services, session_id, workspace.worktree_path, std::move(config),
                                                  worktree_config, deadline));
  TRY(check_resolutions(response, request.files));
  return response;
}

}  // namespace

std::chrono::milliseconds synthesis_deadline() {
  if (const char* text = std::getenv(std::string(kSynthesisTimeoutVariable).c_str())) {
    char* end = nullptr;
    const long long seconds = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && seconds > 0) return std::chrono::seconds(seconds);
  }
  return kDefaultSynthesisDeadline;
}

Result<MergeResolutionPayload> build_resolution_payload(const SynthesizeMergeResolutionsRequest& request,
                                                        const ReviewScope& scope) {
  auto contexts = TRY(gather_file_contexts(scope));
  return MergeResolutionPayload{request.target_commit, request.source_commits, std::move(contexts), request.issues,
                                request.selections};
}

Result<SynthesizeMergeResolutionsResponse> run_sync_runner_with_events(
    const app::AppHandle& app, db::Store* store, const agents::RunServices& services, const std::string& session_id,
    const std::string& worktree_path, Json config,
    const worktree_config::AgentWorktreeConfig& worktree_config, std::chrono::milliseconds deadline) {
  // Installing the managed Codex runtime may take long on a fresh data folder: it is not the
  // runner's time.
  TRY(add_codex_adapter_command_to_config(app, services, config));
  auto slots = std::make_shared<Slots>();
  auto exited = std::make_shared<std::promise<Result<process_stream::StreamExit>>>();
  const app::WeakAppHandle weak_app(app);
  process_stream::StreamHandlers handlers;
  // The handlers end with the runner, before this returns: the store outlives them.
  handlers.on_stdout_lines = [weak_app, store, session_id, slots](std::vector<std::string> lines) {
    if (auto live = weak_app.lock())
      handle_stdout_lines(*live, store, session_id, lines, [&](const Json& event) { slots->take_event(event); });
  };
  handlers.on_stderr_line = [weak_app, store, session_id, slots](std::string line) {
    slots->take_failure(line);
    if (auto live = weak_app.lock()) handle_stderr_line(*live, store, session_id, line);
  };
  handlers.on_exit = [exited](Result<process_stream::StreamExit> ended) { exited->set_value(std::move(ended)); };
  // The handlers run on the runner's own watcher thread: the waiting worker then learns of the end
  // only after every line was handled, whatever the application's pools are doing.
  process_stream::Post inline_post = [](std::function<void()> task) { task(); };
  auto runner = TRY(start_runner(app, services, RunnerStart{session_id, worktree_path, std::move(config), worktree_config},
                                 std::move(inline_post), std::move(handlers)));
  const auto started_at = std::chrono::steady_clock::now();
  const pid_t pid = runner->pid();
  auto end = exited->get_future();
  const bool timed_out = end.wait_until(started_at + deadline) == std::future_status::timeout;
  if (timed_out) (void)runner->stop();
  Result<process_stream::StreamExit> ended = end.get();
  runner.reset();
  // What the runner left running in its group goes with it.
  (void)child_groups::stop_process_group(pid);
  if (timed_out) return fail(std::string("Merge runner timed out"));
  if (!ended) return fail("Failed waiting for merge runner: " + ended.error());

  std::optional<Json> result;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(slots->mutex);
    result = slots->result;
    failure = slots->failure;
  }
  if (!ended->status.success())
    return fail(failure.value_or("Merge runner exited with code " + std::to_string(ended->status.code().value_or(-1))));
  if (!result) return fail(failure.value_or("Merge runner did not return a result"));
  return json_read::read<SynthesizeMergeResolutionsResponse>(*result);
}

namespace {

Result<SynthesizeMergeResolutionsResponse> synthesize(const app::AppHandle& app, const agents::RunDeps& deps,
                                                      const SynthesizeMergeResolutionsRequest& request,
                                                      std::chrono::milliseconds deadline) {
  db::Store* store = deps.store.get();
  if (request.source_commits.empty()) return fail(std::string("No source commits provided"));
  if (request.files.empty()) return fail(std::string("No files to synthesize"));
  TRY(check_agent_type(request.agent_type));
  std::string session_id = request.run_id.value_or(std::string());
  if (request.run_id) TRY(check_session_id(store, session_id));
  else session_id = common::new_uuid_v4();
  const ReviewScope scope = TRY(check_review_scope(request.repo_path, request.target_commit, request.source_commits,
                                                   request.source_labels, request.files));
  // Once the application shuts down no synthesis starts: nothing has been made yet.
  if (stop_gate::stop_begun()) return fail(kEndedByShutdown);
  auto created = TRY(create_review_workspace(request.repo_path, scope.target_id));
  const ReviewWorkspace& workspace = created.second;
  const bool continued = initialize_merge_review_session(app, store, session_id, workspace, "synthesize");
  auto response = run_synthesis(app, store, agents::run_services(deps), request, scope, session_id, workspace, deadline);
  if (response) {
    update_merge_review_session_status(store, session_id, "completed", std::nullopt, workspace.worktree_path);
    append_merge_review_backend_log(app, session_id, "lifecycle", "completed");
  } else {
    // A synthesis the shutdown cut short is cancelled, not failed. A session this synthesis made
    // ends with that status rather than staying "running"; an earlier review's session it
    // continued keeps the final status the review gave it.
    const std::string_view status =
        continued ? end_status_recorded("failed")
                  : update_merge_review_session_status(store, session_id, "failed", std::nullopt,
                                                       workspace.worktree_path);
    append_merge_review_backend_log(app, session_id, "lifecycle", std::string(status) + " err=" + response.error());
    if (status == "cancelled") response = fail(kEndedByShutdown);
  }
  cleanup_review_workspace(session_id, workspace);
  return response;
}

}  // namespace

Result<SynthesizeMergeResolutionsResponse> synthesize_merge_resolutions_blocking(
    const app::AppHandle& app, const agents::RunDeps& deps, const SynthesizeMergeResolutionsRequest& request,
    std::chrono::milliseconds deadline) {
  auto response = synthesize(app, deps, request, deadline);
  // A synthesis the stop cut short, whichever of its steps the stop refused or ended, is answered
  // as the review's cancellation.
  if (!response && stop_gate::ended_by_stop(response.error())) return fail(kEndedByShutdown);
  return response;
}

}  // namespace merge_review
