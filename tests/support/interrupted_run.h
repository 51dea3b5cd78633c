// What an instance that stopped in the middle of a run leaves behind, for the tests of the repairs
// made at the next start: the run's real agent worktree and its ledger row, still "running".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "db/ledger/records.h"
#include "db/tx.h"

namespace test_support {

// Workspace "ws-1" of user "user-1", connected to repo, and its user node "U" ("Add a retry.").
Status seed_workspace_with_user_node(db::Tx& tx, const std::filesystem::path& repo);

// A real agent worktree for node, on the branch "quillbay/<node>" from parent_commit, holding the
// uncommitted file notes.txt. Returns the worktree's path.
Result<std::filesystem::path> agent_worktree_with_uncommitted_file(const std::filesystem::path& repo,
                                                                  const std::string& node,
                                                                  const std::string& parent_commit);

// The ledger row of run "run-<node>" in workspace "ws-1": status and phase "running", on the branch
// "quillbay/<node>" in worktree, its assistant node answering user_node.
db::AgentRunLedgerUpsert running_ledger_row(const std::string& node, std::optional<std::string> user_node,
                                            const std::filesystem::path& repo, const std::filesystem::path& worktree,
                                            const std::string& parent_commit, const std::string& agent_type);

}  // namespace test_support
