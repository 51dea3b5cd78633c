#include "git/agent_worktree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>

#include "git/commit_metadata.h"
#include "git/diff.h"
#include "git/repo_identity.h"
#include "git/worktree_layout.h"
#include "process/child_process.h"
#include "support/git_repo.h"
#include "support/process_probe.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using git_workspace::AgentRunLedgerState;
using git_workspace::CreateAgentWorktreeRequest;
using git_workspace::WorktreeLedgerPhase;

// The run ledger as git sees it, in memory: the phase changes creation reports (each with what the
// repository looked like at that moment) and the run states reconciliation reads.
struct MemoryLedger : git_workspace::AgentRunLookup {
  struct Change {
    std::string node;
    WorktreeLedgerPhase phase;
    std::string worktree_path;
    std::string branch_at_change;  // the agent branch's commit when the change was recorded
  };
  std::vector<Change> changes;
  std::map<std::string, AgentRunLedgerState, std::less<>> runs;
  std::optional<std::string> refuse;  // fail every recording with this text

  git_workspace::WorktreeLedgerRecorder recorder(test_support::GitRepo& repo) {
    return [this, &repo](const git_workspace::WorktreeLedgerChange& change) -> Status {
      if (refuse) return fail(*refuse);
      auto branch = repo.try_git({"rev-parse", "--verify", "-q", change.worktree.branch_name});
      changes.push_back({change.request.node_id, change.phase, change.worktree.worktree_path, branch.out});
      runs[change.request.node_id].status =
          change.phase == WorktreeLedgerPhase::spawning ? "spawning" : "preparing_worktree";
      return {};
    };
  }
  Result<std::optional<AgentRunLedgerState>> run_for_node(std::string_view node) override {
    auto it = runs.find(node);
    if (it == runs.end()) return std::optional<AgentRunLedgerState>();
    return std::optional<AgentRunLedgerState>(it->second);
  }
  void cleanup_completed(std::string_view node) override { runs.find(node)->second.cleanup_completed = true; }
};

// A repository, a managed worktree base and a run ledger, in temporary folders.
class AgentWorktree : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_hermetic_git_env();
    ::setenv("QUILLBAY_WORKTREE_ROOT", (dir_ / "worktrees").c_str(), 1);
    repo_.write("README.md", "hello\n");
    repo_.write(".gitignore", "node_modules/\n.env.local\n");
    parent_ = repo_.commit_all("init");
  }
  void TearDown() override { ::unsetenv("QUILLBAY_WORKTREE_ROOT"); }

  CreateAgentWorktreeRequest request(const std::string& node, std::optional<std::string> run = "run-1") {
    return {repo_.path().string(), node, parent_, run, std::string("ws-1"), std::string("codex")};
  }
  fs::path managed(const std::string& node) {
    return git_workspace::worktree_root(repo_.path()).value() / node;
  }
  Result<git_workspace::WorktreeInfo> create(const CreateAgentWorktreeRequest& request) {
    return git_workspace::create_agent_worktree(request, ledger_.recorder(repo_));
  }
  void set_status(const std::string& node, const std::string& status) { ledger_.runs[node].status = status; }

  test_support::TempDir dir_;
  test_support::GitRepo repo_{dir_ / "repo"};
  std::string parent_;
  MemoryLedger ledger_;
};

std::vector<std::string> events_in(const std::string& log) {
  std::vector<std::string> events;
  size_t pos = 0;
  while ((pos = log.find("event=", pos)) != std::string::npos) {
    size_t end = log.find(' ', pos);
    events.push_back(log.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  return events;
}

TEST_F(AgentWorktree, CreationReplacesAStaleWorktreeAndRecordsTheLedgerPhases) {
  repo_.write("node_modules/pkg/index.js", "x");
  repo_.write(".env.local", "SECRET=1");
  // An interrupted run left its worktree and branch at an older commit.
  auto stale = managed("node-1");
  repo_.git({"worktree", "add", stale.string(), "-b", "quillbay/node-1", parent_});
  repo_.write("more.txt", "2");
  parent_ = repo_.commit_all("second");

  ::testing::internal::CaptureStderr();
  auto info = create(request("node-1"));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->worktree_path, stale.string());
  EXPECT_EQ(info->branch_name, "quillbay/node-1");
  EXPECT_EQ(repo_.rev("quillbay/node-1"), parent_);
  EXPECT_TRUE(fs::is_symlink(stale / "node_modules"));
  EXPECT_TRUE(fs::exists(stale / ".env.local"));
  EXPECT_EQ((std::vector<std::string>(events_in(log))),
            (std::vector<std::string>{"create.start", "repo_scheduler.enter", "create.remove_existing_branch.before",
                                      "create.remove_existing_branch.after", "create.delete_existing_branch.before",
                                      "create.delete_existing_branch.after", "create.add.after",
                                      "repo_scheduler.exit", "create.ready"}));
  // "preparing_worktree" before any git work (the stale branch still stands), "spawning" once ready.
  ASSERT_EQ(ledger_.changes.size(), 2u);
  EXPECT_EQ(ledger_.changes[0].phase, WorktreeLedgerPhase::preparing_worktree);
  EXPECT_NE(ledger_.changes[0].branch_at_change, parent_ + "\n");
  EXPECT_EQ(ledger_.changes[1].phase, WorktreeLedgerPhase::spawning);
  EXPECT_EQ(ledger_.changes[1].branch_at_change, parent_ + "\n");
  for (const auto& change : ledger_.changes) {
    EXPECT_EQ(change.node, "node-1");
    EXPECT_EQ(change.worktree_path, stale.string());
  }
}

TEST_F(AgentWorktree, CreationFailuresAndRefusals) {
  // Invalid settings: nothing happens, not even the agent root.
  repo_.write(".quillbay/config.json", R"({"worktree":{"dependencyLinkDirs":["../x"]}})");
  auto r = create(request("node-4", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "worktree.dependencyLinkDirs must stay inside the repo: \"../x\"");
  EXPECT_FALSE(fs::exists(dir_ / "worktrees"));
  fs::remove(repo_.path() / ".quillbay/config.json");

  // A parent commit that does not exist: the add fails with git's text and the row stays put.
  auto bad = request("node-2");
  bad.parent_commit = "0123456789abcdef0123456789abcdef01234567";
  r = create(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git [\"worktree\", \"add\"")) << r.error();
  EXPECT_EQ(ledger_.runs.at("node-2").status, "preparing_worktree");

  // Node ids and revisions that would reach outside the node's place or git's options.
  for (std::string node : {"", "..", "a/b"}) EXPECT_FALSE(create(request(node)));
  auto option = request("node-3");
  option.parent_commit = "--orphan";
  EXPECT_FALSE(create(option));

  // The ledger refuses the first phase: no git work at all. A run id with no ledger is refused too.
  ledger_.refuse = "database is locked";
  r = create(request("node-13"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database is locked");
  EXPECT_NE(repo_.try_git({"rev-parse", "--verify", "-q", "quillbay/node-13"}).exit_code, 0);
  r = git_workspace::create_agent_worktree(request("node-14"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The run ledger store is not available");
}

TEST_F(AgentWorktree, CreationNeverRemovesTheUsersOwnWorktreeOfTheBranch) {
  auto users = dir_ / "users-checkout";
  repo_.git({"worktree", "add", users.string(), "-b", "quillbay/node-5", parent_});
  repo_.write("../users-checkout/work.txt", "mine");
  auto r = create(request("node-5", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(users / "work.txt"));
  EXPECT_TRUE(ledger_.changes.empty());
}

// A creation cut short: the branch `worktree add -B` made goes only when nothing stands at the
// worktree path and nothing else could be using the branch.
TEST_F(AgentWorktree, AnInterruptedCreationLosesOnlyABranchNothingUses) {
  auto settle = [&](const std::string& node) {
    return git_workspace::settle_interrupted_worktree_creation(repo_.path(), node, managed(node), parent_);
  };
  auto has_branch = [&](const std::string& node) {
    return repo_.try_git({"rev-parse", "--verify", "-q", "refs/heads/quillbay/" + node}).exit_code == 0;
  };
  // No branch was made: nothing to do.
  auto none = settle("n0");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->worktree_made);
  EXPECT_FALSE(none->branch_removed);

  // The branch as the add made it.
  repo_.git({"branch", "quillbay/n1", parent_});
  auto removed = settle("n1");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->branch_removed);
  EXPECT_FALSE(has_branch("n1"));

  // Something at the path (git's half-made folder, or anything else): everything stays.
  repo_.git({"branch", "quillbay/n2", parent_});
  fs::create_directories(managed("n2"));
  auto made = settle("n2");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->worktree_made);
  EXPECT_FALSE(made->branch_removed);
  EXPECT_TRUE(has_branch("n2"));
  EXPECT_TRUE(fs::exists(managed("n2")));

  // A rebase of the branch in progress (its HEAD detached, so no worktree lists it): it stays.
  repo_.git({"checkout", "-q", "-b", "quillbay/n3", parent_});
  ASSERT_EQ(test_support::run_command({"git", "rebase", "-i", "--root"}, {},
                                      {{"GIT_SEQUENCE_EDITOR", "sed -i -e 1s/^pick/edit/"}}, repo_.path())
                .exit_code,
            0);
  ASSERT_TRUE(repo_.try_git({"symbolic-ref", "-q", "HEAD"}).exit_code != 0) << "HEAD is detached by the rebase";
  auto rebasing = settle("n3");
  ASSERT_TRUE(rebasing) << rebasing.error();
  EXPECT_FALSE(rebasing->branch_removed);
  EXPECT_TRUE(has_branch("n3"));

  // Ids that are not one path component and revisions that read as options are refused.
  EXPECT_FALSE(git_workspace::settle_interrupted_worktree_creation(repo_.path(), "../x", managed("x"), parent_));
  EXPECT_FALSE(git_workspace::settle_interrupted_worktree_creation(repo_.path(), "n4", managed("n4"), "--all"));
}

TEST_F(AgentWorktree, FinalizeCommitsOnlyCommittablePaths) {
  repo_.write("node_modules/pkg/index.js", "x");
  repo_.write(".quillbay/config.json", R"({"worktree":{"commitExcludePatterns":["*.log","build/"]}})");
  auto info = create(request("node-6")).value();
  auto wt = test_support::GitRepo::open(info.worktree_path);
  wt.write("src/new.txt", "new\n");
  wt.write("debug.log", "noise\n");
  wt.write("build/out.o", "bin\n");
  wt.write("staged.log", "staged\n");
  wt.git({"add", "staged.log"});
  wt.git({"mv", "README.md", "README2.md"});

  EXPECT_EQ(git_workspace::committable_changed_paths(repo_.path(), info.worktree_path).value(),
            (std::vector<std::string>{"README.md", "README2.md", "src/new.txt"}));
  EXPECT_TRUE(git_workspace::agent_worktree_has_changes(repo_.path().string(), "node-6").value());
  auto result = git_workspace::finalize_agent_worktree(repo_.path().string(), "node-6", "Agent work\n\nSecond line");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->commit_sha);
  EXPECT_EQ(wt.git({"log", "-1", "--format=%B"}), "Agent work\n\nSecond line");
  EXPECT_EQ(wt.git({"diff-tree", "--no-commit-id", "--name-only", "--no-renames", "-r", "HEAD"}),
            "README.md\nREADME2.md\nsrc/new.txt");
  // Excluded files stay in the worktree, unstaged and uncommitted.
  EXPECT_EQ(wt.git({"status", "--porcelain", "--untracked-files=all"}), "?? build/out.o\n?? debug.log\n?? staged.log");

  // Nothing left to commit.
  result = git_workspace::finalize_agent_worktree(repo_.path().string(), "node-6", "again");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->commit_sha);
  EXPECT_FALSE(git_workspace::agent_worktree_has_changes(repo_.path().string(), "node-6").value());
}

// However a dependencyLinkDirs entry is written, the link it makes is hidden from git and never
// committed.
TEST_F(AgentWorktree, FinalizeNeverCommitsADependencyLinkHoweverItsEntryIsWritten) {
  repo_.write("node_modules/pkg/index.js", "x");
  repo_.write("pkg/vendor/lib.txt", "x");
  const std::pair<const char*, const char*> entries[] = {
      {"./node_modules", "node_modules"},
      {"node_modules/.", "node_modules"},
      {"./pkg/./vendor", "pkg/vendor"},
      {"pkg//vendor", "pkg/vendor"},
  };
  int round = 0;
  for (auto [entry, git_path] : entries) {
    SCOPED_TRACE(entry);
    repo_.write(".quillbay/config.json", std::string(R"({"worktree":{"dependencyLinkDirs":[")") + entry + R"("]}})");
    fs::remove(repo_.path() / ".git/info/exclude");  // each case writes its own entry
    const std::string node = "dep-" + std::to_string(round++);
    auto info = create(request(node)).value();
    ASSERT_TRUE(fs::is_symlink(fs::path(info.worktree_path) / git_path));
    auto wt = test_support::GitRepo::open(info.worktree_path);
    wt.write("work.txt", entry);
    EXPECT_EQ(git_workspace::committable_changed_paths(repo_.path(), info.worktree_path).value(),
              (std::vector<std::string>{"work.txt"}));
    auto result = git_workspace::finalize_agent_worktree(repo_.path().string(), node, "work");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(wt.git({"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}), "work.txt");
    // The exclude block names the link as git does, so it is not even untracked.
    EXPECT_EQ(wt.git({"status", "--porcelain", "--untracked-files=all"}), "");
  }
}

// File names reach git as themselves: a deleted tracked file named "*" (or any glob or pathspec
// magic) stages that deletion only, never an excluded file the pattern would match.
TEST_F(AgentWorktree, FinalizeTakesFileNamesLiterally) {
  const std::vector<std::string> names = {"*", "s*", "[r-t]ecret.*", ":(glob)**", ":!README.md"};
  for (const auto& name : names) repo_.write(name, "tracked\n");
  parent_ = repo_.commit_all("odd names");
  repo_.write(".quillbay/config.json", R"({"worktree":{"commitExcludePatterns":["*.log"]}})");
  auto info = create(request("literal")).value();
  auto wt = test_support::GitRepo::open(info.worktree_path);
  for (const auto& name : names) wt.remove(name);
  wt.write("secret.log", "token\n");
  wt.write("README.md", "changed\n");
  wt.write("staged.log", "staged\n");
  wt.git({"add", "--", "staged.log", "README.md"});

  auto result = git_workspace::finalize_agent_worktree(repo_.path().string(), "literal", "odd");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(wt.git({"diff-tree", "--no-commit-id", "--name-status", "-r", "HEAD"}),
            "D\t*\nD\t:!README.md\nD\t:(glob)**\nM\tREADME.md\nD\t[r-t]ecret.*\nD\ts*");
  EXPECT_EQ(wt.git({"status", "--porcelain", "--untracked-files=all"}), "?? secret.log\n?? staged.log");
}

TEST_F(AgentWorktree, FinalizeReportsGitsRefusals) {
  auto info = create(request("node-7")).value();
  auto wt = test_support::GitRepo::open(info.worktree_path);
  wt.write("a.txt", "a");
  // A pre-commit hook that refuses (hooks live in the common git directory).
  repo_.write(".git/hooks/pre-commit", "#!/bin/sh\necho refused by hook >&2\nexit 1\n");
  fs::permissions(repo_.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
  auto r = git_workspace::finalize_agent_worktree(repo_.path().string(), "node-7", "msg");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refused by hook"), std::string::npos) << r.error();
  fs::remove(repo_.path() / ".git/hooks/pre-commit");
  // No identity: git's own text, no commit.
  wt.git({"config", "user.useConfigOnly", "true"});
  wt.git({"config", "user.name", ""});
  r = git_workspace::finalize_agent_worktree(repo_.path().string(), "node-7", "msg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git [\"commit\"")) << r.error();
  EXPECT_EQ(wt.head(), parent_);
}

// A post-commit hook that leaves a background child holding git's output does not hold the
// finalisation (and the repository lock) for that child's life.
TEST_F(AgentWorktree, AHooksBackgroundChildDoesNotHoldTheFinalisation) {
  using namespace std::chrono_literals;
  auto info = create(request("hooked")).value();
  test_support::GitRepo::open(info.worktree_path).write("a.txt", "a");
  repo_.write(".git/hooks/post-commit", "#!/bin/sh\nsleep 200 &\n");
  fs::permissions(repo_.path() / ".git/hooks/post-commit", fs::perms::owner_all);
  auto started = std::chrono::steady_clock::now();
  auto r = git_workspace::finalize_agent_worktree(repo_.path().string(), "hooked", "msg");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->commit_sha);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100s);  // not the child's 200 s
}

TEST_F(AgentWorktree, ManyLongPathsAreStagedInChunks) {
  // About 2.6 MB of path text (1,300 paths of 2,000 bytes): more than one command line may carry.
  // So many paths are staged as the whole tree; 200 of them (400 kB) are named, in chunks.
  for (int count : {1300, 200}) {
    const std::string node = "node-8-" + std::to_string(count);
    auto info = create(request(node)).value();
    auto wt = test_support::GitRepo::open(info.worktree_path);
    fs::path long_dir;
    for (int level = 0; level < 10; ++level) long_dir /= std::string(199, static_cast<char>('a' + level));
    fs::create_directories(fs::path(info.worktree_path) / long_dir);
    for (int i = 0; i < count; ++i)
      std::ofstream(fs::path(info.worktree_path) / long_dir / ("f" + std::to_string(i))) << i;
    auto result = git_workspace::finalize_agent_worktree(repo_.path().string(), node, "many");
    ASSERT_TRUE(result) << result.error().substr(0, 300);
    ASSERT_TRUE(result->commit_sha);
    EXPECT_EQ(wt.git({"status", "--porcelain"}), "");
  }
}

// Staged as the whole tree, the commit still leaves out every excluded path, each taken
// literally: the file named "*" (excluded as a one-character name) is left out, not every path
// that "*" would match.
TEST_F(AgentWorktree, ManyPathsStagedAsTheWholeTreeLeaveTheExcludedOnesOut) {
  repo_.write(".quillbay/config.json", R"({"worktree":{"commitExcludePatterns":["*.log","?"]}})");
  auto info = create(request("whole")).value();
  auto wt = test_support::GitRepo::open(info.worktree_path);
  for (int i = 0; i < 300; ++i) wt.write("many/f" + std::to_string(i) + ".txt", std::to_string(i));
  wt.write("README.md", "changed\n");
  wt.write("*", "star\n");
  wt.write("debug.log", "noise\n");
  wt.write("staged.log", "staged\n");
  wt.git({"add", "staged.log"});

  auto result = git_workspace::finalize_agent_worktree(repo_.path().string(), "whole", "whole tree");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->commit_sha);
  auto committed = wt.git({"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD", "--", "README.md", "many"});
  EXPECT_EQ(std::count(committed.begin(), committed.end(), '\n') + 1, 301) << committed.substr(0, 200);
  EXPECT_EQ(wt.git({"status", "--porcelain", "--untracked-files=all"}), "?? *\n?? debug.log\n?? staged.log");
}

// Changes that stage as nothing: git is asked whether anything is staged, and neither commits nor
// runs the pre-commit hook. A new file or a deletion stages a change for certain; nothing is asked.
TEST_F(AgentWorktree, ChangesThatStageAsNothingMakeNoCommitAndRunNoHook) {
  const fs::path ran = dir_ / "pre-commit-ran";
  repo_.write(".git/hooks/pre-commit", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::permissions(repo_.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<void(test_support::GitRepo&)> change;
    bool certain;
    bool commits;
  } cases[] = {
      {"staged then undone",
       [](auto& wt) {
         wt.write("README.md", "changed\n");
         wt.git({"add", "README.md"});
         wt.write("README.md", "hello\n");
       },
       false, false},
      {"untracked again", [](auto& wt) { wt.git({"rm", "-q", "--cached", "README.md"}); }, false, false},
      {"modified", [](auto& wt) { wt.write("README.md", "changed\n"); }, false, true},
      {"new file", [](auto& wt) { wt.write("new.txt", "new\n"); }, true, true},
      {"deleted", [](auto& wt) { wt.remove("README.md"); }, true, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ran);
    const std::string node = "nothing-" + std::to_string(round++);
    auto info = create(request(node)).value();
    auto wt = test_support::GitRepo::open(info.worktree_path);
    c.change(wt);
    auto plan = git_workspace::agent_worktree_stage_plan(repo_.path().string(), node);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_FALSE(plan->committable_paths.empty());
    EXPECT_EQ(plan->stages_certain_change, c.certain);
    auto result = git_workspace::finalize_agent_worktree(repo_.path().string(), node, "work", *plan);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->commit_sha.has_value(), c.commits);
    EXPECT_EQ(wt.head() != parent_, c.commits);
    EXPECT_EQ(fs::exists(ran), c.commits);
  }
}

// The commit's statistics and changes are read from the index beside the commit; they must be
// what reading the commit gives, and a pre-commit hook that changes what the commit takes must
// leave them to the caller's read of the commit.
TEST_F(AgentWorktree, TheCommitsStatisticsAndChangesReadBesideItAreItsOwn) {
  repo_.write("old.txt", "one\ntwo\nthree\nfour\nfive\n");
  repo_.write("gone.txt", "a\nb\n");
  parent_ = repo_.commit_all("more files");
  const fs::path hook = repo_.path() / ".git/hooks/pre-commit";
  struct Case {
    const char* name;
    const char* pre_commit;  // a hook script, or none
    bool read_beside;
  } cases[] = {
      {"no hook", nullptr, true},
      {"a hook that only looks", "#!/bin/sh\ngit status >/dev/null\n", true},
      {"a hook that stages a file", "#!/bin/sh\necho hooked > hooked.txt && git add hooked.txt\n", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(hook);
    if (c.pre_commit) {
      repo_.write(".git/hooks/pre-commit", c.pre_commit);
      fs::permissions(hook, fs::perms::owner_all);
    }
    const std::string node = "beside-" + std::to_string(round++);
    auto info = create(request(node)).value();
    auto wt = test_support::GitRepo::open(info.worktree_path);
    wt.write("README.md", "hello\nworld\nagain\n");
    wt.git({"mv", "old.txt", "renamed.txt"});
    wt.remove("gone.txt");
    wt.write("new.txt", "x\ny\n");
    wt.write("blob.bin", std::string("\0\1\2binary", 9));

    auto result = git_workspace::finalize_agent_worktree(repo_.path().string(), node, "work");
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->commit_sha);
    EXPECT_EQ(result->commit.has_value(), c.read_beside);
    auto read = git_workspace::read_commit_metadata_sync(repo_.path(), *result->commit_sha);
    ASSERT_TRUE(read) << read.error();
    if (result->commit) {
      EXPECT_EQ(*result->commit, *read);
      EXPECT_EQ(result->changes, git_workspace::diff_name_status(repo_.path(), parent_, *result->commit_sha).value());
    }
    EXPECT_EQ(read->files_changed_count, c.read_beside ? 5u : 6u);
  }
}

// An index lock that nothing running in the worktree holds (its git was killed) is stale: the
// commit removes it and goes on. While something runs in the worktree the lock may be its, and
// the commit fails with git's words.
TEST_F(AgentWorktree, FinalizeRemovesAStaleIndexLockOnlyWhenNothingWorksInTheWorktree) {
  auto info = create(request("node-30", std::nullopt)).value();
  test_support::GitRepo::open(info.worktree_path).write("work.txt", "done\n");
  const fs::path lock = repo_.path() / ".git/worktrees/node-30/index.lock";
  std::ofstream(lock).close();

  child_process::Command busy("sleep");
  busy.arg("300").current_dir(info.worktree_path);
  auto writer = child_process::spawn(busy).value();
  auto refused = git_workspace::finalize_agent_worktree(repo_.path().string(), "node-30", "agent work");
  ::kill(writer.pid, SIGKILL);
  (void)writer.wait();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("index.lock"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::exists(lock));

  auto committed = git_workspace::finalize_agent_worktree(repo_.path().string(), "node-30", "agent work");
  ASSERT_TRUE(committed) << committed.error();
  ASSERT_TRUE(committed->commit_sha);
  EXPECT_EQ(repo_.git({"show", *committed->commit_sha + ":work.txt"}), "done");
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(AgentWorktree, HeadCommitIfAdvanced) {
  auto info = create(request("node-9")).value();
  auto wt = test_support::GitRepo::open(info.worktree_path);
  EXPECT_FALSE(git_workspace::agent_worktree_head_commit_if_advanced(repo_.path(), "node-9", "  ").value());
  EXPECT_FALSE(git_workspace::agent_worktree_head_commit_if_advanced(repo_.path(), "node-9", parent_).value());
  wt.write("x.txt", "x");
  std::string own = wt.commit_all("agent's own commit");
  auto advanced = git_workspace::agent_worktree_head_commit_if_advanced(repo_.path(), "node-9", parent_);
  ASSERT_TRUE(advanced && *advanced);
  EXPECT_EQ((*advanced)->sha, own);
  EXPECT_EQ((*advanced)->subject, "agent's own commit");
  // A HEAD on another line of history answers none.
  wt.git({"checkout", "-q", "--orphan", "other"});
  wt.write("y.txt", "y");
  wt.commit_all("unrelated");
  EXPECT_FALSE(git_workspace::agent_worktree_head_commit_if_advanced(repo_.path(), "node-9", parent_).value());
}

TEST_F(AgentWorktree, CleanupArchivesTheBranchAndIsRepeatable) {
  auto info = create(request("node-10")).value();
  auto wt = test_support::GitRepo::open(info.worktree_path);
  wt.write("w.txt", "w");
  std::string tip = wt.commit_all("work");
  for (int round = 0; round < 2; ++round) {
    auto r = git_workspace::cleanup_worktree_owned(repo_.path().string(), "node-10", info.worktree_path,
                                                   info.branch_name);
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_FALSE(fs::exists(info.worktree_path));
  EXPECT_EQ(repo_.git({"rev-parse", "refs/quillbay/nodes/node-10"}), tip);
  EXPECT_NE(repo_.try_git({"rev-parse", "--verify", "refs/heads/quillbay/node-10"}).exit_code, 0);

  // A folder at the node's managed path that is no worktree git made there is not the node's to
  // delete: the clean-up is refused and the folder kept.
  fs::create_directories(managed("node-11") / "leftover");
  auto leftover = git_workspace::cleanup_worktree_owned(repo_.path().string(), "node-11", managed("node-11").string(),
                                                        "quillbay/node-11");
  ASSERT_FALSE(leftover);
  EXPECT_EQ(leftover.error(), "Refusing to clean up \"" + managed("node-11").string() + "\": \"" +
                                  managed("node-11").string() + "\" is not a worktree of the repository");
  EXPECT_TRUE(fs::exists(managed("node-11") / "leftover"));

  // Any other path is never deleted.
  fs::create_directories(dir_ / "precious");
  auto r = git_workspace::cleanup_worktree_owned(repo_.path().string(), "node-12", (dir_ / "precious").string(),
                                                 "quillbay/node-12");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(dir_ / "precious"));
}

// Clean-up is given a path by its caller: a worktree that is not the node's own (the user's, or
// another node's) is refused before git runs, with its uncommitted work and the branch intact.
TEST_F(AgentWorktree, CleanupRefusesAWorktreeThatIsNotTheNodesOwn) {
  auto users = dir_ / "users-checkout";
  repo_.git({"worktree", "add", users.string(), "-b", "quillbay/node-15", parent_});
  repo_.write("../users-checkout/uncommitted.txt", "mine");
  auto other = create(request("node-16")).value();
  test_support::GitRepo::open(other.worktree_path).write("draft.txt", "theirs");
  const std::pair<fs::path, std::string> cases[] = {
      {users, "quillbay/node-15"},
      {other.worktree_path, "quillbay/node-15"},
      {dir_ / "missing", "quillbay/node-15"},
  };
  for (const auto& [path, branch] : cases) {
    SCOPED_TRACE(path);
    auto r = git_workspace::cleanup_worktree_owned(repo_.path().string(), "node-15", path.string(), branch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Refusing to clean up \"" + path.string() + "\": it is not the agent worktree of node node-15");
  }
  EXPECT_TRUE(fs::exists(users / "uncommitted.txt"));
  EXPECT_TRUE(fs::exists(fs::path(other.worktree_path) / "draft.txt"));
  EXPECT_TRUE(git_workspace::is_registered_worktree_path(repo_.path(), users).value());
  EXPECT_EQ(repo_.try_git({"rev-parse", "--verify", "-q", "refs/heads/quillbay/node-15"}).exit_code, 0);
  EXPECT_NE(repo_.try_git({"rev-parse", "--verify", "-q", "refs/quillbay/nodes/node-15"}).exit_code, 0);
}

// A link put in a node's managed place is never followed: creating, committing and cleaning up
// through it are all refused, and the worktree it points at (the user's, on the user's branch, with
// an uncommitted file) stays exactly as it was.
TEST_F(AgentWorktree, ALinkInTheNodesPlaceIsNeverFollowed) {
  auto users = dir_ / "users-checkout";
  repo_.git({"worktree", "add", users.string(), "-b", "feature", parent_});
  repo_.write("../users-checkout/uncommitted.txt", "mine");
  auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };

  fs::create_directories(managed("node-20").parent_path());
  fs::create_directory_symlink(users, managed("node-20"));
  auto created = create(request("node-20", std::nullopt));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Refusing to reuse " + quoted(managed("node-20")) + ": a symbolic link at " +
                                 quoted(managed("node-20")));

  // A worktree swapped for a link while its run went on.
  auto info = create(request("node-21", std::nullopt)).value();
  fs::remove_all(info.worktree_path);
  fs::create_directory_symlink(users, info.worktree_path);
  auto committed = git_workspace::finalize_agent_worktree(repo_.path().string(), "node-21", "agent work");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "Refusing to commit in " + quoted(info.worktree_path) + ": a symbolic link at " +
                                   quoted(info.worktree_path));
  auto cleaned = git_workspace::cleanup_worktree_owned(repo_.path().string(), "node-21", info.worktree_path,
                                                       info.branch_name);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "Refusing to clean up " + quoted(info.worktree_path) + ": a symbolic link at " +
                                 quoted(info.worktree_path));

  EXPECT_EQ(test_support::GitRepo::open(users).git({"status", "--porcelain"}), "?? uncommitted.txt");
  EXPECT_EQ(repo_.rev("feature"), parent_);
}

// What is found at a managed worktree path, looked at without following links: a link anywhere
// below the managed root diverts the path, and only the worktree git made for the path is owned.
TEST_F(AgentWorktree, TheWorktreePlaceCheck) {
  using git_workspace::WorktreePlace;
  auto owned = create(request("owned", std::nullopt)).value();
  fs::create_directories(managed("plain"));
  std::ofstream(managed("file")) << "x";
  // A real worktree of the repository, reached through a link at a folder below the managed root.
  const fs::path linked_root = dir_ / "linked-root";
  ::setenv("QUILLBAY_WORKTREE_ROOT", linked_root.c_str(), 1);
  const fs::path key_folder = git_workspace::worktree_root(repo_.path()).value().parent_path();
  fs::remove(key_folder / "nodes");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", key_folder / "nodes");
  repo_.git({"worktree", "add", (dir_ / "elsewhere/diverted").string(), "-b", "quillbay/diverted", parent_});
  const fs::path diverted = key_folder / "nodes/diverted";

  struct Case {
    std::string node;
    fs::path path;
    WorktreePlace place;
    std::string reason;
  } cases[] = {
      {"diverted", diverted, WorktreePlace::foreign, "a symbolic link at \"" + (key_folder / "nodes").string() + "\""},
  };
  for (const auto& c : cases) {
    auto checked = git_workspace::check_agent_worktree_place(repo_.path(), c.node, c.path);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->place, c.place) << c.node;
    EXPECT_EQ(checked->reason, c.reason) << c.node;
  }
  ::setenv("QUILLBAY_WORKTREE_ROOT", (dir_ / "worktrees").c_str(), 1);
  const Case more[] = {
      {"owned", owned.worktree_path, WorktreePlace::owned, ""},
      {"missing", managed("missing"), WorktreePlace::absent, ""},
      {"plain", managed("plain"), WorktreePlace::foreign,
       "\"" + managed("plain").string() + "\" is not a worktree of the repository"},
      {"file", managed("file"), WorktreePlace::foreign, "no folder at \"" + managed("file").string() + "\""},
      {"owned", dir_ / "users-checkout", WorktreePlace::foreign,
       "\"" + (dir_ / "users-checkout").string() + "\" is not the agent worktree of node owned"},
  };
  for (const auto& c : more) {
    auto checked = git_workspace::check_agent_worktree_place(repo_.path(), c.node, c.path);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->place, c.place) << c.path;
    EXPECT_EQ(checked->reason, c.reason) << c.path;
  }
}

using StartupFileReads = AgentWorktree;

// An agent can rewrite its worktree's ".git" to name a folder of its own whose "gitdir" is a pipe:
// the check (run at every start for each unfinished run) reads only regular files, opened without
// waiting, so it returns, and the worktree is not the one git made.
TEST_F(StartupFileReads, APipeWhereTheWorktreeCheckReadsIsRefusedWithoutWaiting) {
  auto info = create(request("piped", std::nullopt)).value();
  const fs::path worktree = info.worktree_path;
  fs::create_directories(worktree / "evil");
  std::ofstream(worktree / ".git") << "gitdir: " << (worktree / "evil").string() << "\n";
  ASSERT_EQ(::mkfifo((worktree / "evil/gitdir").c_str(), 0600), 0);
  const auto checked_in_time = test_support::exit_status_in_child(
      [&] {
        auto checked = git_workspace::check_agent_worktree_place(repo_.path(), "piped", worktree);
        return checked && checked->place == git_workspace::WorktreePlace::foreign ? 0 : 1;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(checked_in_time) << "the check did not return";
  EXPECT_EQ(*checked_in_time, 0);
}

// git records the real paths of its worktrees: with the managed root under a linked folder (a
// linked home), a finished run's worktree is still recognised as the node's own and reclaimed.
TEST_F(AgentWorktree, ReconciliationComparesRealPaths) {
  fs::create_directories(dir_ / "real-home");
  fs::create_directory_symlink(dir_ / "real-home", dir_ / "home-link");
  ::setenv("QUILLBAY_WORKTREE_ROOT", (dir_ / "home-link/worktrees").c_str(), 1);
  auto info = create(request("linked", "run-linked")).value();
  set_status("linked", "completed");
  ASSERT_NE(repo_.git({"worktree", "list", "--porcelain"}).find(fs::canonical(info.worktree_path).string()),
            std::string::npos);

  auto count = git_workspace::reconcile_orphaned_agent_worktrees(repo_.path(), ledger_);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1);
  EXPECT_FALSE(fs::exists(info.worktree_path));
  EXPECT_TRUE(ledger_.runs.at("linked").cleanup_completed);
}

TEST_F(AgentWorktree, ReconciliationReclaimsOnlyWhatIsSafe) {
  auto make = [&](const std::string& node) {
    return create(request(node, "run-" + node)).value();
  };
  auto done_clean = make("done-clean");
  set_status("done-clean", "completed");
  auto done_dirty = make("done-dirty");
  set_status("done-dirty", "failed");
  test_support::GitRepo::open(done_dirty.worktree_path).write("uncommitted.txt", "keep me");
  auto running = make("running");
  set_status("running", "running");
  auto parked = make("parked");
  set_status("parked", "needs_user_action");
  auto broken = make("broken");
  set_status("broken", "completed");
  std::ofstream(fs::path(broken.worktree_path) / ".git") << "gitdir: /nonexistent\n";  // status fails
  repo_.git({"branch", "quillbay/no-ledger", parent_});
  repo_.git({"branch", "quillbay/base", parent_});
  repo_.git({"branch", "quillbay/merge-x", parent_});
  // A finished run whose branch the user checked out in the main working tree.
  repo_.git({"branch", "quillbay/in-main", parent_});
  set_status("in-main", "completed");
  repo_.git({"checkout", "-q", "quillbay/in-main"});

  ::testing::internal::CaptureStderr();
  auto count = git_workspace::reconcile_orphaned_agent_worktrees(repo_.path(), ledger_);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1);
  EXPECT_FALSE(fs::exists(done_clean.worktree_path));
  EXPECT_TRUE(ledger_.runs.at("done-clean").cleanup_completed);
  for (const auto* kept : {&done_dirty, &running, &parked, &broken}) EXPECT_TRUE(fs::exists(kept->worktree_path));
  EXPECT_TRUE(fs::exists(fs::path(done_dirty.worktree_path) / "uncommitted.txt"));
  EXPECT_TRUE(fs::exists(repo_.path() / "README.md"));
  auto branches = repo_.git({"for-each-ref", "--format=%(refname:short)", "refs/heads/quillbay"});
  EXPECT_EQ(branches,
            "quillbay/base\nquillbay/broken\nquillbay/done-dirty\nquillbay/in-main\nquillbay/merge-x\n"
            "quillbay/no-ledger\nquillbay/parked\nquillbay/running");
  for (std::string event : {"reconcile.preserve_missing_ledger", "reconcile.preserve_dirty",
                            "reconcile.preserve_needs_user_action", "reconcile.preserve_foreign_worktree",
                            "reconcile.reclaimed"})
    EXPECT_NE(log.find("event=" + event), std::string::npos) << event;

  // A plain folder is not a repository: nothing to do.
  fs::create_directories(dir_ / "plain");
  EXPECT_EQ(git_workspace::reconcile_orphaned_agent_worktrees(dir_ / "plain", ledger_).value(), 0);
}

TEST_F(AgentWorktree, PruneArchivesBranchesWithoutAWorktree) {
  auto held = create(request("held")).value();
  repo_.git({"branch", "quillbay/loose", parent_});
  repo_.git({"branch", "quillbay/base", parent_});
  ASSERT_TRUE(git_workspace::prune_stale_node_heads(repo_.path()));
  EXPECT_EQ(repo_.git({"for-each-ref", "--format=%(refname:short)", "refs/heads/quillbay"}),
            "quillbay/base\nquillbay/held");
  EXPECT_EQ(repo_.git({"rev-parse", "refs/quillbay/nodes/loose"}), parent_);
}

}  // namespace
