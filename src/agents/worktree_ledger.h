// The run ledger behind an agent worktree's life: creation's phase changes are written to the
// store's ledger, and the start-up reconciliation reads the runs from it.
#pragma once

#include <memory>

#include "db/store.h"
#include "git/agent_worktree.h"

namespace worktree_ledger {

// Writes creation's phases: "preparing_worktree" upserts the run's whole row, "spawning" sets the
// node's status and phase once the worktree is ready.
git_workspace::WorktreeLedgerRecorder recorder(std::shared_ptr<db::Store> store);

// Creates the agent worktree, recording its phases in the store's ledger. Without a store (null) a
// request with a run id fails as unrecordable; one without a run id needs no record.
Result<git_workspace::WorktreeInfo> create_agent_worktree(std::shared_ptr<db::Store> store,
                                                          const git_workspace::CreateAgentWorktreeRequest& request);

// Answers reconciliation from the store's ledger, and marks reclaimed runs' clean-up complete.
class LedgerRunLookup final : public git_workspace::AgentRunLookup {
 public:
  explicit LedgerRunLookup(db::Store& store) : store_(store) {}
  Result<std::optional<git_workspace::AgentRunLedgerState>> run_for_node(std::string_view node_id) override;
  void cleanup_completed(std::string_view node_id) override;

 private:
  db::Store& store_;
};

}  // namespace worktree_ledger
