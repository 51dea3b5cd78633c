/*
 * Runs worktree creation, reconciliation and crash recovery against a real git repository and a
 * real store, and checks that ledger rows and repository agree. Creation records the run first and
 * moves the row on when the worktree is ready. Reconciliation reads those rows to decide which
 * worktrees and branches may go, and writes the clean-up back. The last test ends git in the
 * middle of a recovery and then repeats it, to show that row and branch wait unchanged in between.
 */
#include "agents/worktree_ledger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "agents/creation_recovery.h"
#include "db/ledger/ledger.h"
#include "git/worktree_layout.h"
#include "process/child_groups.h"
#include "process/stop_gate.h"
#include "support/fake_programs.h"
#include "support/process_probe.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;

// A repository, a managed worktree base and an application with a real store, in temporary folders.
class WorktreeLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_hermetic_git_env();
    ::setenv("QUILLBAY_WORKTREE_ROOT", (dir_ / "worktrees").c_str(), 1);
    repo_.write("README.md", "hello\n");
    parent_ = repo_.commit_all("init");
    store_ = db::Store::open(dir_ / "data").value();
    app_.manage(store_);
  }
  // The variable belongs to the whole process; left set, it would point later tests at this test's
  // temporary folder.
  void TearDown() override { ::unsetenv("QUILLBAY_WORKTREE_ROOT"); }

  git_workspace::CreateAgentWorktreeRequest request(const std::string& node) {
    return {repo_.path().string(), node, parent_, "run-" + node, std::string("ws-1"), std::string("codex")};
  }
  // Both value calls throw, one when the read fails and one when the node has no row, so this
  // suits only rows that must exist.
  db::AgentRunLedgerRow row(const std::string& node) {
    return store_->read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); })
        .value()
        .value();
  }
  void set_status(const std::string& node, db::RunStatus status, db::RunPhase phase) {
    db::AgentRunLedgerUpsert upsert;
    upsert.run_id = "run-" + node;
    upsert.assistant_node_id = node;
    upsert.status = status;
    upsert.phase = phase;
    ASSERT_TRUE(store_->write([&](db::Tx& tx) { return db::ledger::upsert_agent_run_ledger(tx, upsert); }));
  }

  // Declared first because members below take their paths from it; being destroyed last, it
  // outlives the repository, the application and the store.
  test_support::TempDir dir_;
  test_support::GitRepo repo_{dir_ / "repo"};
  std::string parent_;
  app::AppHandle app_ = test_support::make_test_app(dir_ / "data", 1);
  std::shared_ptr<db::Store> store_;
};

TEST_F(WorktreeLedger, CreationWritesTheRunsRowThenSpawning) {
  auto info = worktree_ledger::create_agent_worktree(store_, request("node-1"));
  ASSERT_TRUE(info) << info.error();
  auto ready = row("node-1");
  EXPECT_EQ(ready.run_id, "run-node-1");
  EXPECT_EQ(ready.status, "spawning");
  EXPECT_EQ(ready.phase, "spawning");
  EXPECT_EQ(ready.worktree_path, info->worktree_path);
  EXPECT_EQ(ready.branch_name, "quillbay/node-1");
  EXPECT_EQ(ready.parent_commit, parent_);
  EXPECT_EQ(ready.repo_path, repo_.path().string());
  EXPECT_EQ(ready.workspace_id, "ws-1");
  EXPECT_EQ(ready.agent_type, "codex");

  // A failed creation leaves its row at "preparing_worktree".
  auto bad = request("node-2");
  // Well formed but naming no commit of this repository, so creation gets as far as writing the
  // row and then fails.
  bad.parent_commit = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_FALSE(worktree_ledger::create_agent_worktree(store_, bad));
  EXPECT_EQ(row("node-2").status, "preparing_worktree");
  EXPECT_EQ(row("node-2").phase, "preparing_worktree");

  // Without a store a run cannot be recorded; without a run nothing needs to be.
  auto bare = test_support::make_test_app(dir_ / "bare", 1);
  EXPECT_EQ(worktree_ledger::create_agent_worktree(bare.try_state<db::Store>(), request("node-3")).error(),
            "The run ledger store is not available");
  auto unrecorded = request("node-4");
  // Dropping the run id makes the missing store acceptable: the kind of call that failed for
  // node-3 now succeeds.
  unrecorded.run_id.reset();
  ASSERT_TRUE(worktree_ledger::create_agent_worktree(bare.try_state<db::Store>(), unrecorded));
  EXPECT_FALSE(
      store_->read([](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, "node-4"); }).value());
}

TEST_F(WorktreeLedger, ReconciliationReadsTheLedgerAndRecordsTheCleanup) {
  for (const char* node : {"done", "parked", "running"})
    ASSERT_TRUE(worktree_ledger::create_agent_worktree(store_, request(node)));
  // The node called running keeps the spawning status its creation gave it, so the three runs
  // stand for ended, waiting and live.
  set_status("done", db::RunStatus::completed, db::RunPhase::terminal);
  set_status("parked", db::RunStatus::needs_user_action, db::RunPhase::needs_user_action);
  repo_.git({"branch", "quillbay/no-ledger", parent_});

  worktree_ledger::LedgerRunLookup runs(*store_);
  auto reclaimed = git_workspace::reconcile_orphaned_agent_worktrees(repo_.path(), runs);
  ASSERT_TRUE(reclaimed) << reclaimed.error();
  // Of four branches only that of done goes: parked and running have not ended, and no-ledger has
  // no row to say that its run is over.
  EXPECT_EQ(*reclaimed, 1);
  EXPECT_TRUE(row("done").cleanup_completed);
  EXPECT_FALSE(row("parked").cleanup_completed);
  EXPECT_EQ(repo_.git({"for-each-ref", "--format=%(refname:short)", "refs/heads/quillbay"}),
            "quillbay/no-ledger\nquillbay/parked\nquillbay/running");
  // Once its clean-up is recorded, a parked run's worktree goes too.
  ASSERT_TRUE(store_->write([](db::Tx& tx) { return db::ledger::mark_agent_run_cleanup_completed(tx, "parked"); }));
  EXPECT_EQ(git_workspace::reconcile_orphaned_agent_worktrees(repo_.path(), runs).value(), 1);
}


// The start's settle of a worktree creation a crash cut short, when the application's stop ends the
// git deleting the run's branch: the run is not parked and its branch stays. The next start settles
// it: parked, with the branch gone.
TEST_F(WorktreeLedger, AStopDuringTheSettleOfAnInterruptedCreationLeavesItForTheNextStart) {
  auto info = worktree_ledger::create_agent_worktree(store_, request("node-3"));
  ASSERT_TRUE(info) << info.error();
  // Takes the folder away but leaves the branch; with the row put back to preparing_worktree, this
  // is the state of a creation that was cut short.
  repo_.git({"worktree", "remove", "--force", info->worktree_path});
  set_status("node-3", db::RunStatus::preparing_worktree, db::RunPhase::preparing_worktree);
  const std::string branch = "refs/heads/" + git_workspace::agent_branch_name("node-3");

  test_support::HeldGit git(dir_ / "held");
  git.hold("branch -D");
  std::optional<Result<uint64_t>> first;
  // The settle blocks on the held git, so it needs its own thread; its result is read only after
  // the join.
  std::thread settle([&] { first = agents::settle_interrupted_worktree_creations(store_.get()); });
  const auto held = test_support::wait_for_pid_file(git.held_pid_file());
  ASSERT_TRUE(held);
  {
    // The closure comes before the group is ended and lasts until the settle has returned, so the
    // settle sees git fail while the stop is in force.
    stop_gate::Closure stop;
    child_groups::stop_process_group(*held);
    settle.join();
  }
  ASSERT_TRUE(first && *first) << (first ? first->error() : "");
  EXPECT_EQ(**first, 0u);
  EXPECT_EQ(row("node-3").status, "preparing_worktree");
  EXPECT_FALSE(row("node-3").failure_reason);
  EXPECT_EQ(repo_.try_git({"rev-parse", "--verify", "-q", branch}).exit_code, 0);

  // Without this the second settle's branch deletion would be held like the first.
  git.release();
  auto second = agents::settle_interrupted_worktree_creations(store_.get());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(row("node-3").status, "needs_user_action");
  EXPECT_NE(repo_.try_git({"rev-parse", "--verify", "-q", branch}).exit_code, 0);
}

}  // namespace
