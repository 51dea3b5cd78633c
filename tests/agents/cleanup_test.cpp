// The guarded clean-up after finalisation, on real ledger rows and real agent worktrees: every
// guard that fails parks the run with its reason and leaves the worktree; when all pass the
// worktree, its branch and its sandbox go.
#include "agents/cleanup.h"

#include <gtest/gtest.h>

#include "agents/worktree_ledger.h"
#include "db/outbox/outbox.h"
#include "run_start_fixture.h"

namespace {

using common::Json;
using run_start_test::RunStartFixture;

// Gives the tests a finalised run to spoil in one respect and a short way to clean it up. The
// added workspace "ws-cloud" has cloud backup enabled, which brings the server durability guard
// into play; completed runs in "ws-1" pass without it.
class AgentCleanup : public RunStartFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the insert below needs the store.
    RunStartFixture::SetUp();
    auto written = store->write([&](db::Tx& tx) -> Status {
      return tx.conn().exec(
          "INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
          "cloud_backup_enabled) VALUES ('ws-cloud', 'user-1', 'Cloud', 't0', 't0', 1, 1)");
    });
    ASSERT_TRUE(written) << written.error();
  }

  // A run with a real agent worktree, finalised with `status` in `workspace`; then `sql` (with ?1
  // the node id) adjusts its ledger row.
  std::string make_run(const std::string& node, const std::string& workspace, db::RunStatus status,
                       const std::string& sql = "") {
    git_workspace::CreateAgentWorktreeRequest request;
    request.repo_path = repo.path().string();
    request.node_id = node;
    request.parent_commit = base;
    request.run_id = "run-" + node;
    request.workspace_id = workspace;
    request.agent_type = "echo";
    auto created = worktree_ledger::create_agent_worktree(store, request);
    // EXPECT is used because the ASSERT macros return without a value and cannot compile in a
    // function that returns a string. After a failure the helper carries on and finally returns an
    // empty path.
    EXPECT_TRUE(created) << created.error();
    auto finalized = store->write(
        [&](db::Tx& tx) { return db::ledger::mark_agent_run_finalized(tx, node, status, false, std::nullopt); });
    EXPECT_TRUE(finalized) << finalized.error();
    // Runs after finalisation, so the statement can override what that step wrote. It must contain
    // exactly the one parameter, the node id.
    if (!sql.empty()) {
      auto adjusted = store->write([&](db::Tx& tx) -> Status {
        auto stmt = TRY(tx.conn().prepare(sql));
        TRY(stmt.bind_all(node));
        TRY(stmt.run());
        return {};
      });
      EXPECT_TRUE(adjusted) << adjusted.error();
    }
    return created ? created->worktree_path : std::string();
  }
  void cleanup(const std::string& node, std::optional<std::string> repo_path = std::nullopt) {
    // An omitted path is replaced by the fixture's repository, so this helper cannot express a
    // request without one; the last test calls the function directly for that.
    agents::cleanup_worktree_after_finalize(agents::run_deps_of(app), node, repo_path ? repo_path : repo.path().string(), "test_cleanup");
  }
};

// Each blocking case spoils one fact about an otherwise finished run, so the reason found in the
// row names the guard that stopped it. The cases with an empty reason mark where a guard must let
// go.
TEST_F(AgentCleanup, EveryGuardParksTheRunWithItsReason) {
  const std::string set = "UPDATE agent_run_ledger SET ";
  struct Case {
    std::string node, workspace;
    db::RunStatus status;
    std::string sql;
    std::optional<std::string> repo;
    std::string reason;  // "" when the clean-up goes through
  };
  // Read the passing cases against their neighbours. "running" is blocked with no terminal status,
  // but "terminal-status-decides" passes with the same status because its terminal status remains,
  // and "parked-but-final" passes on the server flag alone. "cloud-failed" shows that durability
  // is asked only of completed runs, and "trailing-separator" that a final slash does not make a
  // path differ. The cases share one store and repository, so every node id must be unique.
  const std::vector<Case> cases = {
      {"repo", "ws-1", db::RunStatus::completed, "", "/elsewhere",
       "Cleanup repo path did not match the native run ledger."},
      {"running", "ws-1", db::RunStatus::completed,
       set + "status = 'running', terminal_status = NULL WHERE assistant_node_id = ?1", std::nullopt,
       "Cleanup requested before terminal classification."},
      {"parked-but-final", "ws-1", db::RunStatus::completed,
       set + "status = 'needs_user_action', terminal_status = NULL, server_final_persisted = 1 "
             "WHERE assistant_node_id = ?1",
       std::nullopt, ""},
      {"terminal-status-decides", "ws-1", db::RunStatus::completed,
       set + "status = 'running' WHERE assistant_node_id = ?1", std::nullopt, ""},
      {"cloud-not-durable", "ws-cloud", db::RunStatus::completed, "", std::nullopt,
       "Cleanup blocked because completed run is not durably finalized on the server."},
      {"cloud-failed", "ws-cloud", db::RunStatus::failed, "", std::nullopt, ""},
      {"no-worktree", "ws-1", db::RunStatus::completed, set + "worktree_path = NULL WHERE assistant_node_id = ?1",
       std::nullopt, "Cleanup blocked because the native ledger has no worktree path."},
      {"no-branch", "ws-1", db::RunStatus::completed, set + "branch_name = NULL WHERE assistant_node_id = ?1",
       std::nullopt, "Cleanup blocked because the native ledger has no branch name."},
      {"other-path", "ws-1", db::RunStatus::completed,
       set + "worktree_path = worktree_path || '-other' WHERE assistant_node_id = ?1", std::nullopt,
       "Cleanup worktree path did not match the native run ledger."},
      {"trailing-separator", "ws-1", db::RunStatus::completed,
       set + "worktree_path = worktree_path || '/' WHERE assistant_node_id = ?1", std::nullopt, ""},
      {"other-branch", "ws-1", db::RunStatus::cancelled,
       set + "branch_name = 'quillbay/someone-else' WHERE assistant_node_id = ?1", std::nullopt,
       "Cleanup branch name did not match the native run ledger."},
  };
  for (const auto& c : cases) {
    const std::string worktree = make_run(c.node, c.workspace, c.status, c.sql);
    cleanup(c.node, c.repo);
    auto row = ledger(c.node).value();
    // The attempt is counted whether the clean-up goes through or is refused.
    EXPECT_EQ(row.cleanup_attempt_count, 1) << c.node;
    if (c.reason.empty()) {
      EXPECT_TRUE(row.cleanup_completed) << c.node << ": " << row.needs_user_action_reason.value_or("");
      EXPECT_EQ(row.phase, "cleaned") << c.node;
      EXPECT_FALSE(std::filesystem::exists(worktree)) << c.node;
      // With -q, git rev-parse --verify exits quietly with 1 when the ref does not exist. Checking
      // for exactly 1 keeps a fatal git error, which exits with 128, from passing as a deleted
      // branch.
      EXPECT_EQ(repo.try_git({"rev-parse", "--verify", "-q", "refs/heads/quillbay/" + c.node}).exit_code, 1) << c.node;
    } else {
      // Parking replaces the run's status, even one finalised as completed, while the worktree
      // stays on disk so that its contents are not lost.
      EXPECT_EQ(row.status, "needs_user_action") << c.node;
      EXPECT_EQ(row.needs_user_action_reason, c.reason) << c.node;
      EXPECT_FALSE(row.cleanup_completed) << c.node;
      EXPECT_TRUE(std::filesystem::exists(worktree)) << c.node;
    }
  }
}

// The same kind of run is refused as "cloud-not-durable" in the table above. Here a queued
// terminal event for the run is enough; nothing in the test delivers it.
TEST_F(AgentCleanup, APendingTerminalSyncEventSatisfiesTheDurabilityGuard) {
  const std::string worktree = make_run("A", "ws-cloud", db::RunStatus::completed);
  auto queued = store->write([&](db::Tx& tx) {
    return db::outbox::enqueue_local_sync_event(tx, std::string("ws-cloud"), std::nullopt, "node", "A",
                                                "node.update_terminal", "{}", std::string("run-A"));
  });
  ASSERT_TRUE(queued) << queued.error();
  cleanup("A");
  EXPECT_TRUE(ledger("A")->cleanup_completed);
  EXPECT_FALSE(std::filesystem::exists(worktree));
}

TEST_F(AgentCleanup, ARunningChildBlocksAndAnEndedOnePasses) {
  const std::string worktree = make_run("A", "ws-1", db::RunStatus::completed);
  // The sleep only has to outlast the first clean-up; the test stops the child itself.
  child_process::Command command("sleep");
  command.arg("30");
  // The executor passed here runs each callback at once, on the thread that hands it over.
  auto child = process_stream::StreamingChild::start(std::move(command), "sleep", {}, [](std::function<void()> f) { f(); }, {});
  ASSERT_TRUE(child) << child.error();
  agents::ChildHandle handle(std::move(*child));
  agents::LiveRun live;
  live.pid = static_cast<uint32_t>(handle->pid());
  // The registry entry and the test share the child through this handle, so stopping it below is
  // visible to the guard without registering again.
  live.child = handle;
  ASSERT_TRUE(registry->register_live_run("A", live));
  cleanup("A");
  EXPECT_EQ(ledger("A")->needs_user_action_reason, "Cleanup blocked because the native agent process is still running.");
  EXPECT_TRUE(std::filesystem::exists(worktree));

  ASSERT_TRUE(handle->stop());
  // The refused attempt left the row parked, so the run is finalised once more. That leaves the
  // child's exit as the thing the second attempt depends on.
  auto restored = store->write([&](db::Tx& tx) {
    return db::ledger::mark_agent_run_finalized(tx, "A", db::RunStatus::completed, false, std::nullopt);
  });
  ASSERT_TRUE(restored);
  cleanup("A");  // the child is still registered, but it has exited
  EXPECT_TRUE(ledger("A")->cleanup_completed);
  // The entry outlives the process and is removed explicitly, by node and pid.
  ASSERT_TRUE(registry->remove_live_run("A", live.pid));
}

TEST_F(AgentCleanup, ACompletedCleanupIsNeverRepeatedOrParked) {
  make_run("A", "ws-1", db::RunStatus::completed);
  cleanup("A");
  ASSERT_TRUE(ledger("A")->cleanup_completed);
  // The completed flag has to be honoured before the repository guard; otherwise this call would
  // park a run whose worktree is already gone.
  cleanup("A", "/elsewhere");  // would fail the repository guard
  auto row = ledger("A").value();
  EXPECT_EQ(row.phase, "cleaned");
  EXPECT_EQ(row.status, "completed");
  // The repeated call still counts as an attempt, taking the number from 1 to 2.
  EXPECT_EQ(row.cleanup_attempt_count, 2);

  // Without a repository path the function returns before it counts an attempt, so the number
  // stays at 2.
  agents::cleanup_worktree_after_finalize(agents::run_deps_of(app), "A", std::nullopt, "test_cleanup");  // no repository: nothing
  EXPECT_EQ(ledger("A")->cleanup_attempt_count, 2);
}

}  // namespace
