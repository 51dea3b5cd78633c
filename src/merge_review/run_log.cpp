/*
 * Records a run's course in the store and the back-end log and sends its events to the page.
 * Session writes pass through one helper, which turns a null store into an ordinary error, so a
 * closed store and a failed write take the same path in the callers. A run's session is
 * initialized first; a later status update first maps the requested status to the one to record,
 * then writes it and returns it.
 */
#include "merge_review/run_log.h"

#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "log/backend_lines.h"
#include "log/logging.h"
#include "process/stop_gate.h"

namespace merge_review {

using common::Json;

namespace {

template <class Fn>
Status write_store(db::Store* store, Fn&& fn) {
  if (!store) return fail(std::string("The store is not open."));
  return store->write(std::forward<Fn>(fn));
}

}  // namespace

std::string run_log_line(std::string_view run_id, std::string_view stream, std::string_view message) {
  std::string line = "[merge-review][" + std::string(run_id) + "][" + std::string(stream) + "] ";
  // A lower bound: each line feed grows to two characters, so the string may still have to grow.
  line.reserve(line.size() + message.size());
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else line += c;
  }
  return line;
}

void append_merge_review_backend_log(const app::AppHandle& app, std::string_view run_id, std::string_view stream,
                                     std::string_view message) {
  (void)logging::append_backend_line(app.log_context(), run_log_line(run_id, stream, message));
}

void append_run_log_lines(const app::AppHandle& app, const std::vector<std::string>& lines) {
  if (!lines.empty()) (void)logging::append_backend_lines(app.log_context(), lines);
}

bool initialize_merge_review_session(const app::AppHandle& app, db::Store* store, std::string_view run_id,
                                     const ReviewWorkspace& workspace, std::string_view mode) {
  bool existed = false;
  // The lookup must precede ensure_session, after which the session would be found in either case.
  // Sharing one transaction keeps another writer from adding the row between the two.
  Status ensured = write_store(store, [&](db::Tx& tx) -> Status {
    existed = TRY(db::telemetry::session_exists(tx, run_id));
    return db::telemetry::ensure_session(tx, run_id, workspace.repo_path, workspace.worktree_path);
  });
  if (!ensured)
    logging::backend_log("[merge-review][" + std::string(run_id) + "] ensure_session_failed mode=" + std::string(mode) +
                         " err=" + ensured.error());
  (void)write_store(store, [&](db::Tx& tx) { return db::telemetry::kv_set(tx, run_id, kModeKey, mode); });
  append_merge_review_backend_log(app, run_id, "lifecycle",
                                  "started mode=" + std::string(mode) + " repo=" + workspace.repo_path +
                                      " worktree=" + workspace.worktree_path);
  // The lookup may have set existed before the insert failed, so both are needed for a true
  // answer.
  return ensured && existed;
}

std::string_view end_status_recorded(std::string_view status) {
  // A run that completed before the stop keeps its result. The returned view refers to a literal
  // or to the caller's own characters, so it must not outlive the argument.
  if (status == "failed" && stop_gate::stop_begun()) return "cancelled";
  return status;
}

std::string_view update_merge_review_session_status(db::Store* store, std::string_view run_id, std::string_view requested,
                                                    const std::optional<std::string>& repo_path,
                                                    const std::optional<std::string>& worktree_path) {
  // Decided once, before the write, so that the stored, logged and returned status agree even if
  // the stop begins in between.
  const std::string_view status = end_status_recorded(requested);
  Status updated = write_store(store, [&](db::Tx& tx) {
    return db::telemetry::update_session_status(tx, run_id, status, repo_path, worktree_path);
  });
  if (!updated)
    logging::backend_log("[merge-review][" + std::string(run_id) + "] session_status_update_failed status=" +
                         std::string(status) + " err=" + updated.error());
  return status;
}

void emit_review_event(const app::AppHandle& app, const Json& event) { app.emit(kReviewEventName, event); }

Json status_event(std::string_view run_id, std::string_view status, std::string_view message) {
  return Json{{"message", message}, {"runId", run_id}, {"status", status}, {"type", "status"}};
}

}  // namespace merge_review
