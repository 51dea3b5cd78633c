#include "merge_review/startup_reclaim.h"

#include <set>
#include <string>
#include <vector>

#include "common/absolute_path.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "git/git_runner.h"
#include "git/worktree_layout.h"
#include "merge_review/run_log.h"
#include "merge_review/workspace.h"
#include "process/gone_instance_groups.h"
#include "process/stop_gate.h"

namespace merge_review {

namespace fs = std::filesystem;

namespace {

// The session's workspace when its stored paths name a review worktree: a plain folder name
// directly inside the repository's reviews folder, both absolute. A row naming anything else (a path
// changed by hand, a folder of the user's, a relative path) is never removed.
std::optional<ReviewWorkspace> stored_review_workspace(const db::TelemetrySessionSnapshot& session) {
  if (!session.repo_path || !session.worktree_path) return std::nullopt;
  if (!common::is_absolute_path(*session.repo_path) || !common::is_absolute_path(*session.worktree_path))
    return std::nullopt;
  const fs::path worktree(*session.worktree_path);
  const std::string name = worktree.filename().string();
  if (!git_workspace::check_path_component(name, "merge review worktree")) return std::nullopt;
  auto folder = reviews_folder(*session.repo_path);
  if (!folder || !git_workspace::same_path_components(worktree.parent_path(), *folder)) return std::nullopt;
  return ReviewWorkspace{*session.repo_path, *session.worktree_path};
}

void end_session(const app::AppHandle& app, db::Store& store, const db::TelemetrySessionSnapshot& session) {
  const std::string& id = session.session_id;
  const std::string event = common::to_compact(status_event(id, "failed", kApplicationStoppedReason));
  Status ended = store.write([&](db::Tx& tx) -> Status {
    TRY(db::telemetry::update_session_status(tx, id, "failed"));
    return db::telemetry::log_event(tx, id, "merge_review:status", event);
  });
  if (!ended)
    append_merge_review_backend_log(app, id, "lifecycle", "session_status_update_failed status=failed err=" + ended.error());
  append_merge_review_backend_log(app, id, "lifecycle", "failed err=" + std::string(kApplicationStoppedReason));
}

}  // namespace

Result<uint64_t> reclaim_unfinished_merge_reviews(const app::AppHandle& app, db::Store* store) {
  if (!store) return fail(std::string("The store is not open."));
  const auto sessions = TRY(store->read(
      [](db::ReadTx& tx) { return db::telemetry::list_sessions_with_key(tx, "running", kModeKey); }));
  if (sessions.empty()) return uint64_t{0};

  // Runners and their agents first, so nothing works in a worktree while it is removed.
  std::set<std::string, std::less<>> ids;
  for (const auto& session : sessions) ids.insert(session.session_id);
  const auto stopped =
      gone_instance_groups::stop_groups_of_runs(app.dirs().data_dir, [&](std::string_view id) { return ids.contains(id); });
  for (const auto& [group, id] : stopped)
    append_merge_review_backend_log(app, id, "lifecycle", "orphan_process_group_stopped pid=" + std::to_string(group));

  // The worktree goes before the session ends: a session ended first would be passed over by every
  // later start, whatever its clean-up left. Once the application is shutting down its stop may
  // have ended the clean-up's git, so a session is then left "running" for the next start, whose
  // clean-up (which may run any number of times) finishes the removal.
  uint64_t ended = 0;
  for (const auto& session : sessions) {
    if (stop_gate::stop_begun()) break;
    if (auto workspace = stored_review_workspace(session)) cleanup_review_workspace(session.session_id, *workspace);
    if (stop_gate::stop_begun()) {
      append_merge_review_backend_log(app, session.session_id, "lifecycle", "reclaim_left_for_next_start");
      break;
    }
    end_session(app, *store, session);
    ++ended;
  }
  return ended;
}

}  // namespace merge_review
