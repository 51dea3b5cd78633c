/*
 * Builds the pieces of a half-finished run, which the caller combines. The identifiers must line
 * up: the ledger row names the workspace "ws-1" that the seeding inserts, and the worktree and the
 * row need the same node and parent commit. The row is only filled in and returned here; storing
 * it is left to the caller.
 */
#include "support/interrupted_run.h"

#include <fstream>

#include "db/nodes/nodes.h"
#include "git/agent_worktree.h"

namespace test_support {

namespace fs = std::filesystem;

Status seed_workspace_with_user_node(db::Tx& tx, const fs::path& repo) {
  // "user-1" is this store's local user, so the workspace is the active user's own.
  TRY(tx.conn().exec("INSERT OR REPLACE INTO local_app_kv (key, value, created_at, updated_at) "
                     "VALUES ('local_user_id', 'user-1', 0, 0)"));
  auto insert = TRY(tx.conn().prepare(
      "INSERT INTO local_workspaces (id, user_id, name, local_repo_path, folder_path, repo_path, "
      "connection_status, created_at, updated_at, local_updated_at) "
      "VALUES ('ws-1', 'user-1', 'Workspace', ?1, ?1, ?1, 'connected', 't0', 't0', 1)"));
  // ?1 stands in three columns, so this one value fills all three repository paths.
  TRY(insert.bind_all(repo.string()));
  TRY(insert.run());
  return db::nodes::upsert_local_node(tx, "U", "ws-1",
                                      R"({"id":"U","role":"user","workspaceId":"ws-1","content":"Add a retry."})");
}

Result<fs::path> agent_worktree_with_uncommitted_file(const fs::path& repo, const std::string& node,
                                                      const std::string& parent_commit) {
  git_workspace::CreateAgentWorktreeRequest request;
  request.repo_path = repo.string();
  request.node_id = node;
  request.parent_commit = parent_commit;
  // If the worktree cannot be created, TRY returns the error here and no file is written.
  const fs::path worktree = TRY(git_workspace::create_agent_worktree(request, {})).worktree_path;
  // Never added to git, so it exists only in the worktree and would be lost with it.
  std::ofstream(worktree / "notes.txt") << "uncommitted\n";
  return worktree;
}

db::AgentRunLedgerUpsert running_ledger_row(const std::string& node, std::optional<std::string> user_node,
                                            const fs::path& repo, const fs::path& worktree,
                                            const std::string& parent_commit, const std::string& agent_type) {
  db::AgentRunLedgerUpsert row;
  // Node "A" gives run id "run-A" and branch "quillbay/A"; the branch has to match the one the
  // node's worktree is on.
  row.run_id = "run-" + node;
  row.user_node_id = std::move(user_node);
  row.assistant_node_id = node;
  row.workspace_id = "ws-1";
  row.repo_path = repo.string();
  row.worktree_path = worktree.string();
  row.branch_name = "quillbay/" + node;
  row.parent_commit = parent_commit;
  row.agent_type = agent_type;
  row.status = db::RunStatus::running;
  row.phase = db::RunPhase::running;
  return row;
}

}  // namespace test_support
