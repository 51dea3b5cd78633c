/*
 * Drives finalize_agent_merge_worktree against real repositories: it turns the files an agent left
 * in its worktree into a merge commit, then may advance the target branch to it. The fixture
 * builds main, two side branches and the worktree; a test sends a request and compares the result,
 * git's own state and the log captured from stderr. Making the commit and moving the branch are
 * separate outcomes, so a branch that cannot move gives a successful result with a warning, while
 * bad sources or a stop give an error. Tests that need several repositories call TearDown and
 * SetUp again by hand inside a loop.
 */
#include "git/merge_finalize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "git/agent_worktree.h"
#include "git/worktree_layout.h"
#include "process/child_groups.h"
#include "process/stop_gate.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/process_probe.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using git_workspace::AgentMergeFinalizeRequest;

// A name is trimmed, loses "refs/heads/", and is trimmed again: "refs/heads/  feature/x" becomes "
// feature/x" and then "feature/x". Nothing left, or a name under "quillbay/", gives no branch at
// all. Any prefix other than refs/heads/ stays, so the remote ref comes back whole.
TEST(TargetBranchName, Normalisation) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{{"main", "main"},
                                         {"  refs/heads/main \n", "main"},
                                         {"refs/heads/  feature/x", "feature/x"},
                                         {"refs/remotes/origin/main", "refs/remotes/origin/main"},
                                         {"quillbay/base", std::nullopt},
                                         {"refs/heads/quillbay/node-1", std::nullopt},
                                         {"refs/heads/", std::nullopt},
                                         {"   ", std::nullopt}})
    EXPECT_EQ(git_workspace::normalize_target_branch_name(c.in), c.out) << c.in;
}

// The events of the "[AGENT_WORKTREE]" lines in a log, in order.
std::vector<std::string> finalize_events_in(const std::string& log) {
  std::vector<std::string> events;
  // The loop has no step of its own; setting pos to end moves it past the event just read. An
  // event that ends the log gives end as npos: substr then takes the rest, and the next find from
  // npos stops the loop.
  for (size_t pos = 0; (pos = log.find("event=", pos)) != std::string::npos;) {
    size_t end = log.find_first_of(" \n", pos);
    // The 6 is the length of "event=". For "event=x y", pos is 0 and end is 7, so one character is
    // taken from index 6: "x".
    events.push_back(log.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  return events;
}

// A repository whose main has a base commit, two source branches "a" and "b" off it, and the merge
// agent's worktree for node "merge-1" at main's tip, holding the merged content of a and b.
class AiMergeFinalize : public ::testing::Test {
 protected:
  // The worktree root goes into the environment before the worktree is created, so that it lands
  // under dir_, where the looping tests delete it between rounds.
  void SetUp() override {
    test_support::use_hermetic_git_env();
    ::setenv("QUILLBAY_WORKTREE_ROOT", (dir_ / "worktrees").c_str(), 1);
    repo_.write("shared.txt", "base\n");
    // main stays at this commit through the rest of SetUp, because side_commit commits on its own
    // branch and then returns to main.
    target_ = repo_.commit_all("base");
    a_ = side_commit("a", "a.txt", "from a\n");
    b_ = side_commit("b", "b.txt", "from b\n");
    auto created = git_workspace::create_agent_worktree({repo_.path().string(), "merge-1", target_, {}, {}, {}}, {});
    ASSERT_TRUE(created) << created.error();
    worktree_ = test_support::GitRepo::open(created->worktree_path);
    // The merged content is written but not committed: the agent leaves only files behind, and the
    // finalisation has to stage and commit them.
    worktree_.write("a.txt", "from a\n");
    worktree_.write("b.txt", "from b\n");
  }
  // The variable belongs to the whole process, so without this later tests would still see a root
  // inside a deleted directory.
  void TearDown() override { ::unsetenv("QUILLBAY_WORKTREE_ROOT"); }

  // Starts the branch at main and goes back to main afterwards, so that "b" forks from the base
  // commit and not from "a". As "checkout -b" refuses an existing name, a name works once per
  // repository.
  std::string side_commit(const std::string& branch, const std::string& file, const std::string& text) {
    repo_.git({"checkout", "-q", "-b", branch, "main"});
    repo_.write(file, text);
    std::string id = repo_.commit_all(branch);
    repo_.git({"checkout", "-q", "main"});
    return id;
  }
  // The values follow the field order of the request. The last one is update_target_branch: it is
  // off here, so main stays put unless a test turns it on. "merge-1" must match the node that
  // SetUp made the worktree for.
  AgentMergeFinalizeRequest request(std::vector<std::string> sources) {
    return {repo_.path().string(), "merge-1", target_, std::move(sources), "Merge a and b", "main", false};
  }

  // Declared first because members are initialised in this order: the initialisers of repo_ and
  // worktree_ read its path. It is also destroyed last, after the repositories that lie in it.
  test_support::TempDir dir_;
  test_support::GitRepo repo_{dir_ / "repo"};
  // Opened on the bare directory only because the member needs a value; SetUp assigns the agent's
  // worktree once that exists.
  test_support::GitRepo worktree_ = test_support::GitRepo::open(dir_.path());
  std::string target_, a_, b_;
};

TEST_F(AiMergeFinalize, ParentsAreTheTargetThenEachDistinctSourceInOrder) {
  ::testing::internal::CaptureStderr();
  // "a" by its branch name and by its id is one source.
  auto result = git_workspace::finalize_agent_merge_worktree(request({"a", "b", a_}));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  const std::string& commit = result->commit.sha;
  // Three sources were asked for, but "a" and a_ name the same commit, so it becomes a parent
  // once, at its first position. The target comes first, which makes it the mainline for git's
  // first-parent views.
  EXPECT_EQ(repo_.parents(commit), (std::vector<std::string>{target_, a_, b_}));
  EXPECT_EQ(result->commit.parents, (std::vector<std::string>{target_, a_, b_}));
  EXPECT_EQ(result->commit.subject, "Merge a and b");
  EXPECT_EQ(result->commit.author_name, "Test User");
  // The file holds "from a" and a newline; the helper's output comes without the final newline.
  EXPECT_EQ(repo_.git({"show", commit + ":a.txt"}), "from a");
  // The worktree's branch, index and files are the merge commit.
  EXPECT_EQ(worktree_.head(), commit);
  EXPECT_EQ(worktree_.git({"status", "--porcelain"}), "");
  // Leaving the branch alone was requested, so it is not reported as a shortfall: there is no
  // warning, and main still points at the base commit.
  EXPECT_FALSE(result->target_branch_updated);
  EXPECT_EQ(result->warning, std::nullopt);
  EXPECT_EQ(repo_.rev("main"), target_);
  // The commit event lies between the scheduler's enter and exit, so the commit is made while the
  // repository's slot is held. The start event comes before the wait for that slot.
  EXPECT_EQ(finalize_events_in(log), (std::vector<std::string>{"finalize_merge.start", "repo_scheduler.enter",
                                                      "finalize_merge.committed", "repo_scheduler.exit"}));
  // The log counts the sources as given, 3, although only two of them became parents.
  EXPECT_NE(log.find("detail=sources=3"), std::string::npos) << log;
  EXPECT_NE(log.find("operation=worktree_finalize_merge"), std::string::npos) << log;
  EXPECT_NE(log.find("detail=commit_sha=" + commit + " target_updated=false"), std::string::npos) << log;
}

// Removing both files takes the worktree back to the target's content, so there is nothing to
// stage. The commit is still needed, because its parents are what record that b was merged.
TEST_F(AiMergeFinalize, OneSourceOrNoChangeStillMakesAMergeCommit) {
  // The agent changed nothing: the merge commit's tree is the worktree's HEAD tree.
  worktree_.remove("a.txt");
  worktree_.remove("b.txt");
  auto result = git_workspace::finalize_agent_merge_worktree(request({"b"}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(repo_.parents(result->commit.sha), (std::vector<std::string>{target_, b_}));
  // Equal tree ids mean identical content. b.txt is missing from the merge even though b is a
  // parent: the worktree alone decides the content, and git merges nothing here.
  EXPECT_EQ(repo_.git({"rev-parse", result->commit.sha + "^{tree}"}), repo_.git({"rev-parse", target_ + "^{tree}"}));
}

TEST_F(AiMergeFinalize, RefusesSourceListsWithoutADistinctSource) {
  struct Case {
    std::vector<std::string> sources;
    std::string error;
  };
  // The second list is not empty, but "main" and target_ both resolve to the target, which leaves
  // no source to merge. In the third list "a" is valid, yet one option-like entry is enough to
  // refuse the whole request.
  for (const Case& c : std::vector<Case>{
           {{}, "AI merge finalization requires at least one source commit."},
           {{"main", target_},
            "AI merge finalization requires at least one source commit distinct from the target commit."},
           {{"a", "--output=x"}, "Invalid revision `--output=x`: a revision must not begin with \"-\""}}) {
    auto result = git_workspace::finalize_agent_merge_worktree(request(c.sources));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The worktree's HEAD still being the target shows that the refusal came before any commit.
    // That is also why the cases can share one repository.
    EXPECT_EQ(worktree_.head(), target_) << "no commit";
  }
  // This name has an acceptable form, so it gets as far as git, and the error quotes the command
  // that could not resolve it.
  auto unknown = git_workspace::finalize_agent_merge_worktree(request({"a", "no-such-branch"}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("git [\"rev-parse\", \"no-such-branch^{commit}\"] failed: "))
      << unknown.error();
}

// The target branch advance, one case per way it can go. Each case starts from a fresh repository
// whose main worktree is set up as the case says.
TEST_F(AiMergeFinalize, TargetBranchAdvance) {
  // rebasing: the user's `git rebase -i` of main stopped to edit a commit, HEAD detached meanwhile.
  enum class UserWorktree { on_main, on_main_untracked, detached, rebasing };
  struct Case {
    std::string name;
    std::optional<std::string> branch;
    bool update;
    UserWorktree user;
    bool target_moves;  // main gains a commit while the agent runs
    bool updated;
    std::string warning;   // "" for none; {commit} stands for the new commit's id
    std::string log_part;  // a text the log must contain ("" for none)
  };
  // Shared by the two cases where main is in use by the user's worktree, through an untracked file
  // or a rebase.
  const std::string kept =
      "Commit {commit} was created, but main was not updated. The commit remains safely "
      "available in Quillbay.";
  // Each case must yield a commit; only the first two move the branch, one through the worktree
  // that has main checked out and one by update-ref. With the flag off there is no warning. The
  // remaining cases were asked to move the branch and could not, so each carries a warning, and a
  // specific reason appears either in that warning or in the log.
  for (const Case& c : std::vector<Case>{
           {"clean worktree fast-forwards", "main", true, UserWorktree::on_main, false, true, "", ""},
           {"no worktree: update-ref", " refs/heads/main ", true, UserWorktree::detached, false, true, "", ""},
           {"flag off", "main", false, UserWorktree::detached, false, false, "", ""},
           {"untracked file", "main", true, UserWorktree::on_main_untracked, false, false, kept,
            "[AGENT_WORKTREE] event=target_branch_update_skipped branch=main path={repo} reason=dirty_worktree"},
           {"moved target", "main", true, UserWorktree::detached, true, false,
            "Commit {commit} was created, but the target branch was not updated: Target branch main moved while AI "
            "merge was running. Expected {target}, found {moved}.",
            "event=finalize_merge.target_update_failed"},
           {"base ref", "quillbay/base", true, UserWorktree::detached, false, false,
            "Commit {commit} was created, but the target branch was not updated. The commit remains safely "
            "available in Quillbay.",
            ""},
           {"no branch", std::nullopt, true, UserWorktree::detached, false, false,
            "Commit {commit} was created, but the target branch was not updated. The commit remains safely "
            "available in Quillbay.",
            ""},
           {"missing branch", "gone", true, UserWorktree::detached, false, false,
            "Commit {commit} was created, but gone was not updated. The commit remains safely available in "
            "Quillbay.",
            ""},
           {"branch being rebased", "main", true, UserWorktree::rebasing, false, false, kept,
            "/.git reason=rebase_in_progress"},
           {"refused name", "a..b", true, UserWorktree::detached, false, false,
            "Commit {commit} was created, but the target branch was not updated: Invalid target branch name: a..b",
            "event=finalize_merge.target_update_failed"},
       }) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once before the body, so each round first undoes the previous
    // one. The repository and the worktrees go together, since git keeps its record of linked
    // worktrees inside the repository. repo_ must exist again before SetUp writes to it.
    TearDown();
    fs::remove_all(dir_ / "repo");
    fs::remove_all(dir_ / "worktrees");
    repo_ = test_support::GitRepo(dir_ / "repo");
    SetUp();
    std::string moved;
    if (c.target_moves) {
      // Committed after SetUp stored target_, so the request expects main at a commit it has
      // already left. This has to come before the detach below, or the commit would not land on
      // main.
      repo_.write("late.txt", "late\n");
      moved = repo_.commit_all("late");
    }
    // With HEAD detached no worktree holds main, so there are no checked-out files that would have
    // to follow the branch.
    if (c.user == UserWorktree::detached) repo_.git({"checkout", "-q", "--detach"});
    if (c.user == UserWorktree::on_main_untracked) repo_.write("scratch.txt", "mine\n");
    if (c.user == UserWorktree::rebasing) {
      ASSERT_EQ(test_support::run_command({"git", "rebase", "-i", "--root"}, {},
                                          {{"GIT_SEQUENCE_EDITOR", "sed -i -e 1s/^pick/edit/"}}, repo_.path())
                    .exit_code,
                0);
    }
    AgentMergeFinalizeRequest merge = request({"a", "b"});
    merge.target_branch = c.branch;
    merge.update_target_branch = c.update;

    ::testing::internal::CaptureStderr();
    auto result = git_workspace::finalize_agent_merge_worktree(merge);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    const std::string& commit = result->commit.sha;
    // Puts this round's ids into the expected text, replacing each key until none is left; that
    // ends because no value contains its own key. The repository path is made canonical to match
    // the form in the log. {moved} is filled with an empty string except in the case that uses it.
    auto fill = [&](std::string text) {
      for (auto [key, value] :
           std::vector<std::pair<std::string, std::string>>{{"{commit}", commit},
                                                            {"{target}", target_},
                                                            {"{moved}", moved},
                                                            {"{repo}", fs::canonical(repo_.path()).string()}})
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      return text;
    };
    EXPECT_EQ(result->target_branch_updated, c.updated);
    EXPECT_EQ(result->warning.value_or(""), fill(c.warning));
    // main ends in one of three places: at the merge commit if updated, at the late commit if
    // someone else moved it, otherwise where it started.
    EXPECT_EQ(repo_.rev("main"), c.updated ? commit : (c.target_moves ? moved : target_));
    if (!c.log_part.empty()) {
      EXPECT_NE(log.find(fill(c.log_part)), std::string::npos) << log;
    }
    EXPECT_NE(log.find("target_updated=" + std::string(c.updated ? "true" : "false")), std::string::npos) << log;
    // The user's working copy follows a fast-forward, and keeps their own files.
    if (c.user == UserWorktree::on_main) {
      // If only the ref had moved, a.txt would be missing here and git status would list
      // differences, because the files would still be those of the old commit.
      EXPECT_TRUE(fs::exists(repo_ / "a.txt"));
      EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
    }
    if (c.user == UserWorktree::on_main_untracked) {
      EXPECT_TRUE(fs::exists(repo_ / "scratch.txt"));
    }
    // The user's rebase goes on as if nothing had happened, and ends with main checked out again.
    if (c.user == UserWorktree::rebasing) {
      // GIT_EDITOR is set to "true", a program that exits at once with success, so git cannot sit
      // waiting for someone to edit a message.
      EXPECT_EQ(
          test_support::run_command({"git", "rebase", "--continue"}, {}, {{"GIT_EDITOR", "true"}}, repo_.path()).exit_code,
          0);
      EXPECT_EQ(repo_.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    }
  }
}


// The application's stop ends the finalisation's git while the target branch moves (update-ref) or
// once it has moved (the statistics are read last). The finalisation then fails with the stop's text
// and builds no warning; the attempt the next start makes takes the merge commit the first one made
// and completes it: the branch ends at that commit, with the statistics read.
TEST_F(AiMergeFinalize, AStopLeavesTheFinalisationForANextAttemptThatCompletesIt) {
  // The two commands mark the moments on either side of the branch move: held at update-ref, main
  // has not moved yet; held at the statistics, it already has.
  for (const std::string held : {"update-ref", "show --numstat"}) {
    SCOPED_TRACE(held);
    TearDown();
    fs::remove_all(dir_ / "repo");
    fs::remove_all(dir_ / "worktrees");
    repo_ = test_support::GitRepo(dir_ / "repo");
    SetUp();
    repo_.git({"checkout", "-q", "--detach"});  // main is in no worktree: update-ref moves it
    AgentMergeFinalizeRequest merge = request({"a", "b"});
    merge.update_target_branch = true;

    // The length of the text gives each round its own directory: held-10 and then held-14.
    test_support::HeldGit git(dir_ / ("held-" + std::to_string(held.size())));
    git.hold(held);
    std::optional<Result<git_workspace::AgentMergeFinalizeResult>> first;
    // Runs on its own thread because the call blocks for as long as its git is held. first is
    // written there and read only after the join.
    std::thread attempt([&] { first = git_workspace::finalize_agent_merge_worktree(merge); });
    const auto held_git = test_support::wait_for_pid_file(git.held_pid_file());
    ASSERT_TRUE(held_git);
    {
      // The gate stays closed until the attempt has returned, so that the death of its git is read
      // as the stop and not as an ordinary git failure. Leaving the block ends the closure before
      // the second attempt starts.
      stop_gate::Closure stop;
      child_groups::stop_process_group(*held_git);
      attempt.join();
    }
    ASSERT_TRUE(first);
    // A killed update-ref must not end as a success with a warning, which would present the merge
    // as finished and leave nothing to try again.
    ASSERT_FALSE(*first) << "warning: " << (*first)->warning.value_or("");
    EXPECT_TRUE(stop_gate::ended_by_stop(first->error())) << first->error();
    // The merge commit exists in both rounds, as the worktree's HEAD moved to it before the held
    // command ran.
    const std::string made = worktree_.rev("HEAD");
    EXPECT_EQ(repo_.rev("main"), held == "update-ref" ? target_ : made);

    git.release();
    auto second = git_workspace::finalize_agent_merge_worktree(merge);
    ASSERT_TRUE(second) << second.error();
    // The same id shows that the second attempt took over the existing commit instead of making
    // another on top of it. In the second round main is already there, and the branch still counts
    // as updated.
    EXPECT_EQ(second->commit.sha, made);
    EXPECT_TRUE(second->target_branch_updated);
    EXPECT_FALSE(second->warning) << *second->warning;
    EXPECT_EQ(repo_.rev("main"), made);
    // Measured against the target, the merge brings in a.txt and b.txt.
    EXPECT_EQ(second->commit.files_changed_count, 2u);
  }
}

}  // namespace
