// What an application instance that ended without its shutdown (a crash, kill -9) left of its
// merge reviews and syntheses: sessions still "running", runners (with their agents) still
// working, review worktrees still registered with git beside their agent sandboxes. The next
// instance that holds the data folder ends all of it at start-up, before any review can start.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"

namespace db {
class Store;
}

namespace merge_review {

inline constexpr std::string_view kApplicationStoppedReason =
    "Merge review failed: the application stopped before the review finished";

// For every merge-review session (one with a "merge_review.mode" value) still "running":
//  - stops each process group one of whose processes was started for that session by an instance
//    of the application's data folder that is gone (the marks its runner was started with;
//    process/gone_instance_groups.h), logging
//    "[merge-review][{id}][lifecycle] orphan_process_group_stopped pid={group}";
//  - removes its agent sandbox and its review worktree (cleanup_review_workspace), but only when
//    the stored worktree path is a folder directly inside the repository's reviews folder;
//  - then ends the session "failed" with a stored status event ("merge_review:status") carrying
//    kApplicationStoppedReason, and logs "[merge-review][{id}][lifecycle] failed err={reason}".
// Once the application is shutting down no further session is taken up, and the one whose clean-up
// was under way is not ended (logged "reclaim_left_for_next_start"): both stay "running" for the
// next start. Returns the number of sessions ended; fails only when the store cannot be read ("The
// store is not open." for a null store).
Result<uint64_t> reclaim_unfinished_merge_reviews(const app::AppHandle& app, db::Store* store);

}  // namespace merge_review
