// What a merge-review run leaves behind as it goes: its session in the store (status row, the
// session value "merge_review.mode", its entries), its run log lines in the back-end log, and its
// events to the page ("integration:merge-review-event"). None of these fail their caller: a store
// that cannot record a status is reported in the back-end log and on standard error, the rest is
// best effort.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "merge_review/workspace.h"
#include "process/stop_gate.h"

namespace db {
class Store;
}

namespace merge_review {

inline constexpr std::string_view kReviewEventName = "integration:merge-review-event";
inline constexpr std::string_view kModeKey = "merge_review.mode";

// "[merge-review][{run id}][{stream}] {message}", every line feed of the message written as "\n".
std::string run_log_line(std::string_view run_id, std::string_view stream, std::string_view message);

// Appends run log lines to the back-end log (one append for all of them).
void append_merge_review_backend_log(const app::AppHandle& app, std::string_view run_id, std::string_view stream,
                                     std::string_view message);
void append_run_log_lines(const app::AppHandle& app, const std::vector<std::string>& lines);

// The session writes go to the store the caller hands over; a null store fails them with "The store
// is not open." (logged as below).

// The run's session: status row "running" with the workspace's paths (a store failure is logged as
// "[merge-review][{id}] ensure_session_failed mode={mode} err={error}"), the session value
// "merge_review.mode" = mode, and the run log line "started mode={} repo={} worktree={}". An
// existing session keeps its status. Answers whether the session existed before (the run id of an
// earlier run, continued); false when the store could not tell.
bool initialize_merge_review_session(const app::AppHandle& app, db::Store* store, std::string_view run_id,
                                     const ReviewWorkspace& workspace, std::string_view mode);

// A review or synthesis that the application's shutdown cut short (its runner or its start's git
// ended by the stop, or a start refused once the stop began) is no failure: the quit cancels it, as
// it cancels the registered reviews it stops.
// It carries the stop's text (stop_gate::ended_by_stop knows it).
inline const std::string kEndedByShutdown = "Merge review cancelled: " + std::string(stop_gate::kEndedByTheStop);

// The status a run's end records: "failed" becomes "cancelled" once the application is shutting
// down; every other status is kept.
std::string_view end_status_recorded(std::string_view status);

// Sets the session's status (completed, failed and cancelled stamp completed_at; "failed" passes
// through end_status_recorded first, so no failure is written during a shutdown) and the paths
// given; a failure is logged as "[merge-review][{id}] session_status_update_failed status={}
// err={}". Answers the status written.
std::string_view update_merge_review_session_status(db::Store* store, std::string_view run_id, std::string_view status,
                                                    const std::optional<std::string>& repo_path,
                                                    const std::optional<std::string>& worktree_path);

// Sends an event to the page.
void emit_review_event(const app::AppHandle& app, const common::Json& event);

// {"message", "runId", "status", "type": "status"}
common::Json status_event(std::string_view run_id, std::string_view status, std::string_view message);

}  // namespace merge_review
