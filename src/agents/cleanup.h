// Removing a finished run's agent worktree, its node branch and its sandbox, only when the run
// ledger proves that nothing of value can be lost. Guards that fail park the run in
// "needs_user_action" with a reason the user sees; the worktree then stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/run_deps.h"

namespace agents {

// detail names the caller's situation in the log lines ("cleanup_after_local_finalize_queued_sync",
// "cleanup_after_spawn_failure", ...). Never fails towards the caller: failures are logged, a
// missing store among them. The run registry tells whether the node's child still runs (none: it
// does not).
void cleanup_worktree_after_finalize(const RunDeps& deps, std::string_view assistant_node_id,
                                     const std::optional<std::string>& repo_path, std::string_view detail);

}  // namespace agents
