// Runs whose instance ended before their worktree was ready: the ledger row still says "accepted"
// or "preparing_worktree". A `git worktree add` stopped part-way removes what it made of the
// worktree, yet not the branch it created first, so such a run usually has no worktree at all.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace db {
class Store;
}

namespace agents {

inline constexpr std::string_view kCreationInterruptedFailure =
    "App restarted while the run's worktree was being prepared.";
inline constexpr std::string_view kCreationInterruptedReason =
    "App restarted while this run's worktree was being prepared. No worktree was made, so none is preserved; "
    "automatic process reattach is not available.";

// For each run left at "accepted" or "preparing_worktree" (clean-up not completed, no terminal
// status) with nothing at its worktree path: deletes its agent branch when that still points at the
// run's parent commit and no worktree uses it (git_workspace::settle_interrupted_worktree_creation),
// and parks the run ("needs_user_action", with kCreationInterruptedFailure and
// kCreationInterruptedReason), so the start-up reconciliation does not say a worktree is
// preserved. A run with something at its
// worktree path is left to that reconciliation. Logs "[AGENT_RECOVERY]
// event=interrupted_worktree_creation node_id={} branch_removed={true|false}" per run, or
// "…_failed … err={}" when its branch could not be settled (the run is parked all the same).
// Once the application's stop has begun it settles no further run, and the run whose git the stop
// refused or ended is not parked ("[AGENT_RECOVERY]
// event=interrupted_worktree_creation.left_for_next_start node_id={}[ err={}]"): the next start
// settles it, its branch included.
// Runs at start-up only, before any run of this instance begins. Returns the number of runs
// parked; a failed listing ends the pass with its error, a null store with "The local store is not
// available.".
Result<uint64_t> settle_interrupted_worktree_creations(db::Store* store);

}  // namespace agents
