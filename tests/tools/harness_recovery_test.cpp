// The harness started on the data folder of an instance that died while its runs were ending: the
// start-up finishes each run whose journal already holds its final event (commit, acknowledgement,
// clean-up) and parks the one it cannot finish, before any command is answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "common/json.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "git/worktree_layout.h"
#include "support/git_repo.h"
#include "support/interrupted_run.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

class HarnessRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : env()) setenv(name.c_str(), value.c_str(), 1);
    repo.write("README.md", "hello\n");
    base = repo.commit_all("first");
    store = db::Store::open(data()).value();
    auto written =
        store->write([&](db::Tx& tx) { return test_support::seed_workspace_with_user_node(tx, repo.path()); });
    ASSERT_TRUE(written) << written.error();
  }

  // The worktree, sandbox and cache roots the seeded runs and the harness share.
  std::map<std::string, std::string> env() const {
    return {{"QUILLBAY_LOG_DIR", (dir / "logs").string()},
            {"QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").string()},
            {"QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").string()},
            {"QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").string()}};
  }
  fs::path data() const { return dir / "data"; }

  // A run left "running" in its real agent worktree with an uncommitted file, whose journal ends in
  // a completed "provider_stop"; its assistant node answers user_node when given. Returns the
  // worktree.
  fs::path seed_ended_run(const std::string& node, std::optional<std::string> user_node) {
    auto worktree = test_support::agent_worktree_with_uncommitted_file(repo.path(), node, base);
    EXPECT_TRUE(worktree) << worktree.error();
    if (!worktree) return {};

    Json payload{{"id", node}, {"role", "assistant"}, {"workspaceId", "ws-1"}, {"status", "running"}, {"content", ""}};
    if (user_node) payload["parentId"] = *user_node;
    const db::AgentRunLedgerUpsert row =
        test_support::running_ledger_row(node, user_node, repo.path(), *worktree, base, "codex");
    auto written = store->write([&](db::Tx& tx) -> Status {
      TRY(db::nodes::upsert_local_node(tx, node, "ws-1", common::to_compact(payload)));
      return db::ledger::upsert_agent_run_ledger(tx, row);
    });
    EXPECT_TRUE(written) << written.error();
    for (const Json& event : {Json{{"type", "message"}, {"content", "done"}},
                              Json{{"type", "provider_stop"}, {"provider_status", "completed"}, {"final_content", "done"}}})
      EXPECT_TRUE(db::journal::append_agent_run_event(*store, row.run_id, node, event["type"].get<std::string>(),
                                                      std::nullopt, std::nullopt, event.dump()));
    return *worktree;
  }

  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string base;
  std::shared_ptr<db::Store> store;
};

TEST_F(HarnessRecovery, StartUpFinishesRunsWhoseJournalEndedAndParksTheOneItCannot) {
  const fs::path worktree = seed_ended_run("A", "U");
  const fs::path parked_worktree = seed_ended_run("F", std::nullopt);  // no user message to sync it with
  store.reset();  // the previous instance is gone

  auto run = test_support::run_command({QB_INVOKE_PATH, "--data-dir", data().string(), "greet", R"({"name":"x"})"},
                                       {}, env(), dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  store = db::Store::open(data()).value();
  auto ledger = [&](const std::string& node) {
    return store->read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); })
        .value()
        .value();
  };
  auto a = ledger("A");
  EXPECT_EQ(a.status, "completed");
  EXPECT_TRUE(a.cleanup_completed);
  ASSERT_TRUE(a.output_commit_sha);
  EXPECT_EQ(repo.try_git({"show", *a.output_commit_sha + ":notes.txt"}).out, "uncommitted\n");
  EXPECT_EQ(repo.rev(*a.output_commit_sha + "^"), base);
  EXPECT_FALSE(fs::exists(worktree));
  auto ack = store->read([](db::ReadTx& tx) { return db::telemetry::kv_get(tx, "A", "finalize_ack"); }).value();
  ASSERT_TRUE(ack);
  const Json stored = common::parse_json(*ack).value();
  EXPECT_EQ(stored["status"], "completed");
  EXPECT_EQ(stored["outputCommitSha"], *a.output_commit_sha);
  EXPECT_EQ(stored["commitCreated"], true);

  auto f = ledger("F");
  EXPECT_EQ(f.status, "needs_user_action");
  EXPECT_EQ(f.needs_user_action_reason,
            "Recovered terminal journal, but native finalization failed; cleanup is blocked.");
  EXPECT_TRUE(fs::exists(parked_worktree / "notes.txt"));

  const std::string log = test_support::read_text(dir / "logs" / "backend.log");
  EXPECT_NE(log.find("[AGENT_RECOVERY] event=terminal_journal_replay.recovered node_id=A run_id=run-A err="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[AGENT_RECOVERY] event=terminal_journal_replay.failed node_id=F run_id=run-F"),
            std::string::npos);
  EXPECT_NE(log.find("[AGENT_RECOVERY] event=startup_terminal_journal_replay.recovered count=1"), std::string::npos);
}

// An instance killed inside `git worktree add` leaves the run at "preparing_worktree" with no
// worktree, and often the branch the add had already created. The next start says no worktree was
// made and deletes the branch when it is as the add made it (at the parent commit, used by no
// worktree); a branch that moved on or that a worktree holds stays.
TEST_F(HarnessRecovery, StartUpSettlesARunCutShortInsideItsWorktreeCreation) {
  const std::string later = [&] {
    repo.write("later.txt", "later\n");
    return repo.commit_all("later");
  }();
  repo.git({"branch", "quillbay/B", base});   // as the add left it
  repo.git({"branch", "quillbay/C", later});  // not the run's parent commit
  repo.git({"branch", "quillbay/D", base});
  repo.git({"worktree", "add", (dir / "user-wt").string(), "quillbay/D"});  // a worktree uses it
  const fs::path root = git_workspace::worktree_root(repo.path()).value();
  for (const std::string node : {"B", "C", "D", "E"}) {
    db::AgentRunLedgerUpsert row = test_support::running_ledger_row(node, "U", repo.path(), root / node, base, "codex");
    // E was only admitted: its creation had not begun.
    row.status = node == "E" ? db::RunStatus::accepted : db::RunStatus::preparing_worktree;
    row.phase = node == "E" ? db::RunPhase::accepted : db::RunPhase::preparing_worktree;
    auto written = store->write([&](db::Tx& tx) { return db::ledger::upsert_agent_run_ledger(tx, row); });
    ASSERT_TRUE(written) << written.error();
  }
  store.reset();  // the previous instance is gone

  auto run = test_support::run_command({QB_INVOKE_PATH, "--data-dir", data().string(), "greet", R"({"name":"x"})"},
                                       {}, env(), dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  store = db::Store::open(data()).value();
  for (const std::string node : {"B", "C", "D", "E"}) {
    auto row = store->read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); })
                   .value()
                   .value();
    EXPECT_EQ(row.status, "needs_user_action") << node;
    EXPECT_EQ(row.needs_user_action_reason,
              "App restarted while this run's worktree was being prepared. No worktree was made, so none is "
              "preserved; automatic process reattach is not available.")
        << node;
    EXPECT_EQ(row.failure_reason, "App restarted while the run's worktree was being prepared.") << node;
  }
  EXPECT_FALSE(repo.try_git({"rev-parse", "--verify", "--quiet", "refs/heads/quillbay/B"}).exit_code == 0);
  EXPECT_EQ(repo.rev("quillbay/C"), later);
  EXPECT_EQ(repo.rev("quillbay/D"), base);
  EXPECT_FALSE(fs::exists(root / "B"));

  const std::string log = test_support::read_text(dir / "logs" / "backend.log");
  EXPECT_NE(log.find("[AGENT_RECOVERY] event=interrupted_worktree_creation node_id=B branch_removed=true"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[AGENT_RECOVERY] event=interrupted_worktree_creation node_id=C branch_removed=false"),
            std::string::npos);
}

}  // namespace
