// A review runs in the background: the start prepares the worktree, the session and the runner's
// input, starts the runner in review mode and answers the run id at once; the runner's lines then
// reach the page as events (runner_output.h) until it exits or is stopped.
//
// Life of a review: "running" from its start; when the runner exits, its group is ended (no agent
// child outlives the review), the session becomes "completed" (exit code 0) or "failed" (anything
// else, with the event "Merge review exited with code {n}", -1 for a signal), and the worktree and
// sandbox are removed. A stop ends the runner's group (SIGTERM, 2 s, SIGKILL, reaped), makes the
// session "cancelled", removes the worktree and sends "Merge review cancelled" once. A start that
// fails after its worktree exists removes the worktree again and leaves the session "failed".
//
// The application's shutdown cancels: it stops the registered reviews as above, a runner it ends
// otherwise (one registered after that stop) is "cancelled" with a "cancelled" event, and a start
// it cuts short is "cancelled" and answered with kEndedByShutdown (run_log.h). Once it has begun
// no review starts (kEndedByShutdown, nothing made) and no runner is started.
#pragma once

#include <memory>
#include <string>

#include "agents/run_deps.h"
#include "app/app_handle.h"
#include "common/result.h"
#include "merge_review/records.h"
#include "merge_review/review_state.h"

namespace db {
class Store;
}

namespace merge_review {

// Checks "No source commits provided", then "No files to review", then the agent type
// (check_agent_type), then the revisions and paths
// (file_context.h); creates the worktree and the session (mode "review"), gathers the per-file
// context, writes the input file, starts and registers the runner. Every failure is answered with
// its text. The review's session and its runner's lines are recorded in the deps' store (null: not
// recorded), which the runner's handlers hold weakly; the runner's and the agent's programs come
// from the deps' run services (the run registry is not used).
Result<StartMergeReviewResponse> start_merge_review_blocking(const app::AppHandle& app, const agents::RunDeps& deps,
                                                             const std::shared_ptr<MergeReviewState>& state,
                                                             StartMergeReviewRequest request);

// Stops a registered review as above. Fails with "No merge review run found for {id}" when the run
// is not registered (never was, already ended, already stopped).
Status stop_merge_review(const app::AppHandle& app, db::Store* store, MergeReviewState& state,
                         const std::string& run_id);

// Whether the run is registered (a review whose exit has not been handled yet).
Result<bool> is_merge_review_running(MergeReviewState& state, const std::string& run_id);

// Stops every registered review (all groups signalled first, then each finished as a stop is):
// what the application does on its way out, while the store is still open.
void stop_all_merge_reviews(const app::AppHandle& app, db::Store* store, MergeReviewState& state);

inline constexpr std::string_view kCancelledMessage = "Merge review cancelled";

}  // namespace merge_review
