// Resolution synthesis: the user's chosen options become per-file resolutions. The runner runs in
// mode "synthesize" in a fresh review worktree while the command waits; its lines reach the page
// and the session as a review's do (runner_output.h), and the reply is its result. A synthesis is
// never registered with the running reviews: it cannot be stopped by run id, and it ends at its
// deadline (30 minutes unless QUILLBAY_MERGE_SYNTHESIS_TIMEOUT_SECS says otherwise, counted from
// the runner's start, not from the set-up before it), when its group is stopped and "Merge runner timed out" is the reply.
//
// The runner's output fills two slots, a later write replacing an earlier one: the result (the
// "result" of a "result" event) and the failure text (the "message" of a "status" event whose
// status is "failed", the "error" text of an "error" event, and every standard-error line). The
// reply is, in this order: the failure text or "Merge runner exited with code {n}" (-1 for a signal)
// for a runner that did not exit with 0; the failure text or "Merge runner did not return a result"
// without a result; the reader's message for a result that is not a SynthesizeMergeResolutionsResponse;
// "Merge runner returned a resolution outside the review: {path}" for a resolution whose path is not
// one of the request's files (or is absolute, holds "..", or names ".git"); else the result.
//
// The session (the request's run id, else a new UUID) is "completed" only with that last outcome
// and "failed" after every other once it exists; the worktree is removed on every path. Once the
// application is shutting down no synthesis starts, and one it cuts short is "cancelled" and
// answered with kEndedByShutdown (run_log.h).
#pragma once

#include <chrono>
#include <string>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "git/worktree_config.h"
#include "merge_review/file_context.h"
#include "merge_review/records.h"

namespace db {
class Store;
}

namespace merge_review {

inline constexpr std::chrono::minutes kDefaultSynthesisDeadline{30};
inline constexpr std::string_view kSynthesisTimeoutVariable = "QUILLBAY_MERGE_SYNTHESIS_TIMEOUT_SECS";

// The deadline from QUILLBAY_MERGE_SYNTHESIS_TIMEOUT_SECS (a positive whole number of seconds),
// else the default.
std::chrono::milliseconds synthesis_deadline();

// Checks "No source commits provided", "No files to synthesize", the agent type (check_agent_type)
// and the run id (a UUID or the id of
// an existing merge-review session: "Invalid merge synthesis run id `{id}`: it must be a UUID"),
// then the revisions and paths, all before any folder is made; then runs the synthesis. The
// session, its entries and the check of a run id against the existing sessions use the deps' store
// (null: nothing recorded, and only a UUID passes as run id); the programs come from the deps' run
// services (the run registry is not used).
Result<SynthesizeMergeResolutionsResponse> synthesize_merge_resolutions_blocking(
    const app::AppHandle& app, const agents::RunDeps& deps, const SynthesizeMergeResolutionsRequest& request,
    std::chrono::milliseconds deadline = synthesis_deadline());

// The synthesis input: the request's commits, the gathered file contexts, its issues and
// selections.
Result<MergeResolutionPayload> build_resolution_payload(const SynthesizeMergeResolutionsRequest& request,
                                                        const ReviewScope& scope);

// Runs the runner to its end (or the deadline) with its lines handled under the session id, and
// turns its slots into the reply as described above (the resolution paths are checked by the
// caller). The lines' entries go to store (null: not stored).
Result<SynthesizeMergeResolutionsResponse> run_sync_runner_with_events(const app::AppHandle& app, db::Store* store,
                                                                       const agents::RunServices& services,
                                                                       const std::string& session_id,
                                                                       const std::string& worktree_path,
                                                                       common::Json config,
                                                                       const worktree_config::AgentWorktreeConfig& worktree_config,
                                                                       std::chrono::milliseconds deadline);

}  // namespace merge_review
