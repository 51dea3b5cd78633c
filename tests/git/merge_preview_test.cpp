/*
 * Tests two read-only questions asked before a merge: which paths would conflict, and whether the
 * target branch is checked out somewhere with unfinished work. The fixture forks three branches
 * from one base commit and then moves main on, so each source differs from main in a known way.
 * merge_preview compares each source with the target and combines the results;
 * target_branch_checkout_status looks through the worktrees. Both return an error when git cannot
 * answer.
 */
#include "git/merge_preview.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// From one base commit ("a.txt" with five lines): main rewrites line 1, and branches
//   adds       adds new.txt
//   far-edit   rewrites line 5 (merges with main's change)
//   clash      rewrites line 1 differently (conflicts with main)
class MergePreview : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("a.txt", "1\n2\n3\n4\n5\n");
    base_ = repo_.commit_all("base");
    branch("adds", "new.txt", "new\n");
    branch("far-edit", "a.txt", "1\n2\n3\n4\nfive\n");
    branch("clash", "a.txt", "one\n2\n3\n4\n5\n");
    repo_.write("a.txt", "uno\n2\n3\n4\n5\n");
    // A path that only main has touched. It is in none of the expected lists, which shows that the
    // preview reports just what the sources bring in.
    repo_.write("main-only.txt", "m\n");
    repo_.commit_all("main");
  }
  // Forks from base_ by id, not from wherever main is, so all the branches share one merge base.
  // Going back to main keeps later commits off the new branch.
  void branch(const std::string& name, const std::string& path, const std::string& text) {
    repo_.git({"checkout", "-q", "-b", name, base_});
    repo_.write(path, text);
    repo_.commit_all(name);
    repo_.git({"checkout", "-q", "main"});
  }

  test_support::TempDir dir_;
  test_support::GitRepo repo_{dir_ / "repo"};
  std::string base_;
};

TEST_F(MergePreview, SortsPathsIntoConflictedAndAutoMergeable) {
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    Paths conflicted, auto_mergeable;
  };
  // In the last case a.txt merges for far-edit but conflicts for clash, so it is listed as
  // conflicted and dropped from the other list; new.txt from adds is unaffected.
  for (const Case& c : std::vector<Case>{
           {"an added file", {"adds"}, {}, {"new.txt"}},
           {"both sides, different lines", {"far-edit"}, {}, {"a.txt"}},
           {"both sides, same line", {"clash"}, {"a.txt"}, {}},
           // Each source against the target alone; a path conflicted by one is only conflicted.
           {"one clean and one conflicting", {"far-edit", "clash", "adds"}, {"a.txt"}, {"new.txt"}},
       }) {
    SCOPED_TRACE(c.name);
    auto preview = git_workspace::merge_preview(repo_.path(), c.sources, "main");
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->conflicted_files, c.conflicted);
    EXPECT_EQ(preview->auto_mergeable_files, c.auto_mergeable);
    EXPECT_EQ(preview->has_conflicts, !c.conflicted.empty());
    EXPECT_EQ(preview->merge_tree_sha, std::nullopt);
    // Every source forks from the same commit, so the merge base is the same whichever source it
    // is taken from.
    EXPECT_EQ(preview->base_commit, base_);
  }
}

TEST_F(MergePreview, Failures) {
  // An orphan branch starts without a parent, so it shares no commit with main and git finds no
  // merge base.
  repo_.git({"checkout", "-q", "--orphan", "unrelated"});
  repo_.write("z.txt", "z\n");
  repo_.commit_all("unrelated root");
  repo_.git({"checkout", "-q", "main"});
  struct Case {
    std::vector<std::string> sources;
    std::string target;
    std::string error_start;
  };
  // One source that cannot be resolved fails the whole preview, even after a good one such as
  // "adds". Option-like text is refused in the target as well as in the sources.
  for (const Case& c : std::vector<Case>{
           {{}, "main", "No source branches provided"},
           {{"unrelated"}, "main", "git [\"merge-base\", \"--end-of-options\", \"main\", \"unrelated\"] failed"},
           {{"adds", "nope"}, "main", "git [\"merge-base\""},
           {{"adds"}, "--output=/tmp/x", "Invalid revision `--output=/tmp/x`"},
           {{"-p"}, "main", "Invalid revision `-p`"},
       }) {
    auto preview = git_workspace::merge_preview(repo_.path(), c.sources, c.target);
    ASSERT_FALSE(preview) << c.error_start;
    EXPECT_TRUE(preview.error().starts_with(c.error_start)) << preview.error();
  }
}

TEST_F(MergePreview, TargetBranchCheckoutStatus) {
  // A worktree on the base ref holds changes, yet a quillbay/ name is never looked at.
  repo_.git({"branch", "quillbay/base"});
  repo_.git({"worktree", "add", (dir_ / "base-wt").string(), "quillbay/base"});
  test_support::GitRepo::open(dir_ / "base-wt").write("dirty.txt", "x\n");
  repo_.git({"worktree", "add", (dir_ / "clash-wt").string(), "clash"});

  struct Case {
    std::string name;
    bool checked_out, dirty;
  };
  // Used before and after the worktrees are changed, so that the same names show the dirty flag
  // turning on. The assertion leaves only the lambda, not the whole test.
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto status = git_workspace::target_branch_checkout_status(repo_.path(), c.name);
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(status->checked_out, c.checked_out) << c.name;
      EXPECT_EQ(status->dirty, c.dirty) << c.name;
    }
  };
  // Names are trimmed and may carry refs/heads/. "adds" is a real branch that no worktree has
  // checked out, so it cannot be dirty either.
  check({{"refs/heads/main", true, false},
         {" main ", true, false},
         {"clash", true, false},
         {"adds", false, false},
         {"quillbay/base", false, false},
         {"refs/heads/quillbay/base", false, false},
         {"", false, false}});
  // An untracked file in main's worktree and an edited tracked file in clash's both count as
  // dirty, each for its own branch only.
  repo_.write("untracked.txt", "u\n");
  test_support::GitRepo::open(dir_ / "clash-wt").write("a.txt", "changed\n");
  check({{"refs/heads/main", true, true}, {"clash", true, true}, {"quillbay/base", false, false}});

  // A repository that is not there is an error, not a status with both flags false.
  auto outside = git_workspace::target_branch_checkout_status(dir_ / "missing", "main");
  EXPECT_FALSE(outside);

  // A branch being rebased in a worktree (HEAD detached there meanwhile) is checked out and mid-change.
  repo_.git({"worktree", "add", (dir_ / "rebase-wt").string(), "-b", "topic"});
  auto rebasing = test_support::GitRepo::open(dir_ / "rebase-wt");
  rebasing.write("topic.txt", "t\n");
  rebasing.commit_all("topic work");
  // The only commit to replay is marked "edit", so git stops right after applying it and the files
  // match HEAD. The dirty flag expected below therefore comes from the unfinished rebase, not from
  // changed files.
  ASSERT_EQ(test_support::run_command({"git", "rebase", "-i", "HEAD~1"}, {},
                                      {{"GIT_SEQUENCE_EDITOR", "sed -i -e 1s/^pick/edit/"}}, rebasing.path())
                .exit_code,
            0);
  check({{"topic", true, true}});
}

}  // namespace
