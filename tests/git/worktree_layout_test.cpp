/*
 * Checks where a node's worktree is placed on disk and how a path is recognised as one. The
 * fixture steers the managed base through an environment variable, which is read again after a
 * test changes it, so nothing is cached between calls. Most tests then build a real repository or
 * a hand-made folder tree under temporary folders and compare the answers as folders appear.
 * Statement order inside a test therefore matters: a folder created for one expectation is still
 * there for the next. The component comparison at the end touches no files.
 */
#include "git/worktree_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "git/repo_identity.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Points the managed base at a temporary folder for one test.
class WorktreeLayout : public ::testing::Test {
 protected:
  // The spaces around the value are deliberate: every test using this base also relies on the
  // variable being trimmed. The "base" folder itself is not created here.
  void SetUp() override {
    test_support::use_hermetic_git_env();
    ::setenv("QUILLBAY_WORKTREE_ROOT", (" " + (base_dir_ / "base").string() + " ").c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed to keep this base from reaching
  // later tests.
  void TearDown() override { ::unsetenv("QUILLBAY_WORKTREE_ROOT"); }
  fs::path base() const { return base_dir_ / "base"; }
  test_support::TempDir base_dir_;
  test_support::TempDir dir_;
};

TEST_F(WorktreeLayout, BaseComesFromTheTrimmedVariableOrTheHomeFolder) {
  EXPECT_EQ(git_workspace::managed_worktree_base().value(), base());
  ::setenv("QUILLBAY_WORKTREE_ROOT", "   ", 1);
  // A value of nothing but spaces trims to empty and counts as unset. HOME must be set here, since
  // a path cannot be built from a null pointer.
  EXPECT_EQ(git_workspace::managed_worktree_base().value(), fs::path(std::getenv("HOME")) / ".quillbay/worktrees");
  EXPECT_EQ(git_workspace::merge_root().value(), fs::path(std::getenv("HOME")) / ".quillbay/merge-tmp");
}

TEST_F(WorktreeLayout, PreviewCreatesOnlyTheAgentRoot) {
  test_support::GitRepo repo(dir_ / "repo");
  repo.write("a", "1");
  repo.commit_all("init");
  auto key = git_workspace::stable_repo_key(repo.path()).value();
  auto info = git_workspace::preview_agent_worktree(repo.path(), "node-1", "not-verified");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->worktree_path, (base() / key / "nodes/node-1").string());
  EXPECT_EQ(info->branch_name, "quillbay/node-1");
  // The third argument comes back as given; text that is no commit at all is accepted.
  EXPECT_EQ(info->parent_commit, "not-verified");
  EXPECT_TRUE(fs::is_directory(base() / key / "nodes"));
  EXPECT_FALSE(fs::exists(base() / key / "nodes/node-1"));

  // A node id must be exactly one ordinary path component: "." would name the "nodes" folder
  // itself, ".." its parent, and "a/b" a folder one level too deep.
  for (std::string bad : {"", ".", "..", "a/b", "../x"}) {
    auto r = git_workspace::preview_agent_worktree(repo.path(), bad, "x");
    EXPECT_FALSE(r) << bad;
  }
  auto plain = dir_ / "plain";
  fs::create_directories(plain);
  auto not_repo = git_workspace::preview_agent_worktree(plain, "n", "x");
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().starts_with("git [")) << not_repo.error();
}

TEST_F(WorktreeLayout, ManagedPathWinsOverLegacyAndNodePathTestComparesComponents) {
  test_support::GitRepo repo(dir_ / "repo");
  repo.write("a", "1");
  repo.commit_all("init");
  auto managed = git_workspace::worktree_root(repo.path()).value() / "n1";
  auto legacy = repo.path() / ".git/quillbay/worktrees/n1";
  EXPECT_EQ(git_workspace::resolve_agent_worktree_path(repo.path(), "n1").value(), managed);
  EXPECT_TRUE(fs::is_directory(repo.path() / ".git/quillbay/worktrees"));
  fs::create_directories(legacy);
  // The legacy folder is chosen only while it exists and the managed one does not; once both
  // exist, the managed path is the answer again.
  EXPECT_EQ(git_workspace::resolve_agent_worktree_path(repo.path(), "n1").value(), legacy);
  fs::create_directories(managed);
  EXPECT_EQ(git_workspace::resolve_agent_worktree_path(repo.path(), "n1").value(), managed);

  auto test = [&](const fs::path& candidate) {
    return git_workspace::is_agent_worktree_path_for_node(repo.path(), "n1", candidate).value();
  };
  EXPECT_TRUE(test(managed));
  EXPECT_TRUE(test(fs::path(managed.string() + "/")));
  EXPECT_TRUE(test(legacy));
  EXPECT_FALSE(test(managed.parent_path() / "n2"));
  EXPECT_FALSE(test(repo.path()));
  // The link leads to the managed folder, yet its own components differ, so it does not count as
  // the node's path.
  fs::create_directory_symlink(managed, dir_ / "link");
  EXPECT_FALSE(test(dir_ / "link"));
}

// Without its repository (moved or renamed), a node's worktree is known by the managed layout
// alone: <base>/<any key>/nodes/<node>, reached through a linked parent too; its place is owned as
// a folder reached without a link from the base down, whatever its ".git" names.
TEST_F(WorktreeLayout, WithoutItsRepositoryANodesWorktreeIsKnownByTheManagedLayout) {
  const fs::path worktree = base() / "0123abcd" / "nodes" / "n1";
  fs::create_directories(worktree);
  std::ofstream(worktree / ".git") << "gitdir: /nowhere/.git/worktrees/n1\n";
  fs::create_directory_symlink(base(), dir_ / "base-link");
  auto laid_out = [](const fs::path& candidate) {
    return git_workspace::is_managed_agent_worktree_layout_for_node("n1", candidate).value();
  };
  EXPECT_TRUE(laid_out(worktree));
  EXPECT_TRUE(laid_out(fs::path(worktree.string() + "/")));
  EXPECT_TRUE(laid_out(dir_ / "base-link" / "0123abcd" / "nodes" / "n1"));
  EXPECT_TRUE(laid_out(base() / "another-key" / "nodes" / "n1"));  // not there: a path, not a place
  // In the fourth path ".." stands where the key belongs: the depth and the last two names fit,
  // but it leaves the base.
  for (const fs::path& other : {base() / "0123abcd" / "nodes" / "n2", base() / "0123abcd" / "terminals" / "n1",
                                base() / "nodes" / "n1", base() / ".." / "nodes" / "n1", fs::path("/"), dir_.path()})
    EXPECT_FALSE(laid_out(other)) << other;
  // An invalid node id yields an error, not a false answer, even though the candidate is a real
  // worktree path.
  EXPECT_FALSE(git_workspace::is_managed_agent_worktree_layout_for_node("../n1", worktree));

  auto place = [](const fs::path& path) {
    return git_workspace::check_agent_worktree_place_without_repository("n1", path).value().place;
  };
  EXPECT_EQ(place(worktree), git_workspace::WorktreePlace::owned);
  EXPECT_EQ(place(base() / "other" / "nodes" / "n1"), git_workspace::WorktreePlace::absent);
  EXPECT_EQ(place(dir_.path()), git_workspace::WorktreePlace::foreign);
  // Only the last component is a link here, which is enough to make the place foreign although its
  // layout fits.
  const fs::path linked = base() / "linked" / "nodes" / "n1";
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(dir_.path(), linked);
  EXPECT_EQ(place(linked), git_workspace::WorktreePlace::foreign);
  fs::create_directories(base() / "filed" / "nodes");
  std::ofstream(base() / "filed" / "nodes" / "n1") << "not a folder\n";
  EXPECT_EQ(place(base() / "filed" / "nodes" / "n1"), git_workspace::WorktreePlace::foreign);
}

TEST_F(WorktreeLayout, RegisteredWorktreesAndBranchHolders) {
  test_support::GitRepo repo(dir_ / "repo");
  repo.write("a", "1");
  repo.commit_all("init");
  auto wt = dir_ / "wt";
  repo.git({"worktree", "add", "-b", "quillbay/node-10", wt.string(), "HEAD"});
  repo.git({"worktree", "add", "--detach", (dir_ / "detached").string(), "HEAD"});
  EXPECT_TRUE(git_workspace::is_registered_worktree_path(repo.path(), wt).value());
  EXPECT_TRUE(git_workspace::is_registered_worktree_path(repo.path(), repo.path()).value());
  EXPECT_FALSE(git_workspace::is_registered_worktree_path(repo.path(), dir_ / "elsewhere").value());

  auto holders = git_workspace::list_worktrees_for_branch(repo.path(), "quillbay/node-10").value();
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(fs::canonical(holders[0]), fs::canonical(wt));
  // "quillbay/node-1" is a prefix of the branch checked out above, so this fails if names are
  // matched by prefix instead of whole.
  EXPECT_TRUE(git_workspace::list_worktrees_for_branch(repo.path(), "quillbay/node-1").value().empty());
  EXPECT_EQ(git_workspace::list_worktrees_for_branch(repo.path(), "main").value().size(), 1u);
}

TEST(PathComponents, Comparison) {
  using git_workspace::same_path_components;
  EXPECT_TRUE(same_path_components("/a//b/./c/", "/a/b/c"));
  EXPECT_TRUE(same_path_components("./a", "./a/"));
  // ".." is kept as a component, because if "/a" is a link, "/a/../b" need not be "/b".
  EXPECT_FALSE(same_path_components("/a/../b", "/b"));
  EXPECT_FALSE(same_path_components("/a/B", "/a/b"));
  EXPECT_FALSE(same_path_components("a", "/a"));
}

}  // namespace
