/*
 * Checks how a path is turned into a repository's identity: its root, its git folders, a key
 * shared by its worktrees, a full commit id and the lock that runs operations one at a time. The
 * fixture offers the same repository under several names, and the tests compare what each name
 * answers. Two kinds of key must not be confused: the stable key hashes the common git folder, so
 * a linked worktree shares it, while the lock follows the canonical path, so a linked worktree has
 * a lock of its own. The last tests compare the logged lines exactly, so a change of wording or
 * field order fails them.
 */
#include "git/repo_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "git/git_log.h"
#include "git/git_runner.h"
#include "git/repo_lock.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::GitRepo;
using test_support::TempDir;

// One repository with a linked worktree, a sub-folder and a symbolic link to the main tree.
struct IdentityTest : ::testing::Test {
  // Declared first because members are initialised in declaration order and the three initialisers
  // below read it.
  TempDir dir;
  GitRepo repo{dir / "repo"};
  fs::path linked = dir / "linked";
  fs::path alias = dir / "alias";
  std::string first;
  void SetUp() override {
    repo.write("sub/a.txt", "one\n");
    first = repo.commit_all("first");
    // Needs the commit above, since a worktree has to check something out. With --detach git makes
    // no branch for it.
    repo.git({"worktree", "add", "-q", "--detach", linked.string()});
    fs::create_directory_symlink(repo.path(), alias);
  }
};

TEST_F(IdentityTest, RootAndGitDirs) {
  // Canonical because the temporary folder may itself be reached through a link, and the expected
  // root has its links resolved.
  std::string real = fs::canonical(repo.path()).string();
  EXPECT_EQ(git_workspace::canonical_repo_root(repo / "sub").value(), real);
  EXPECT_EQ(git_workspace::canonical_repo_root(alias / "sub").value(), real);

  // A main working tree answers ".git", joined onto the path exactly as given.
  EXPECT_EQ(git_workspace::resolve_git_dir(alias).value(), alias / ".git");
  EXPECT_EQ(git_workspace::resolve_git_common_dir(alias).value(), alias / ".git");
  // A linked worktree has its own git dir and shares the common one.
  auto linked_git_dir = git_workspace::resolve_git_dir(linked).value();
  EXPECT_TRUE(linked_git_dir.is_absolute());
  // git names the record after the last part of the worktree's path, here "linked". Both sides are
  // made canonical so that only the folder counts, not its spelling.
  EXPECT_EQ(fs::canonical(linked_git_dir), fs::canonical(repo / ".git/worktrees/linked"));
  EXPECT_EQ(fs::canonical(git_workspace::resolve_git_common_dir(linked).value()), fs::canonical(repo / ".git"));
  // Both from one call answer the same as each on its own.
  for (const fs::path& tree : {alias, linked}) {
    auto both = git_workspace::resolve_git_dirs(tree);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->git_dir, git_workspace::resolve_git_dir(tree).value());
    EXPECT_EQ(both->common_dir, git_workspace::resolve_git_common_dir(tree).value());
  }
  EXPECT_FALSE(git_workspace::resolve_git_dirs(dir / "missing"));

  auto missing = git_workspace::canonical_repo_root(dir / "missing");
  ASSERT_FALSE(missing);
  // The text is the system's error for a folder that cannot be entered, not a message printed by
  // git.
  EXPECT_EQ(missing.error(), R"(git ["rev-parse", "--show-toplevel"] failed: No such file or directory (os error 2))");
}

TEST_F(IdentityTest, StableKeyIsSharedByAllWorktrees) {
  // The empty input checks the starting value. The single byte below checks the order of steps,
  // because FNV-1a xors a byte in before it multiplies.
  EXPECT_EQ(git_workspace::fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(git_workspace::fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);

  std::string key = git_workspace::stable_repo_key(repo.path()).value();
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Sixteen hex digits and the closing NUL. The zero padding in the format keeps the length at 16
  // for a hash with leading zeros.
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx",
                static_cast<unsigned long long>(git_workspace::fnv1a_64(fs::canonical(repo / ".git").string())));
  EXPECT_EQ(key, expected);
  EXPECT_EQ(git_workspace::stable_repo_key(alias).value(), key);
  EXPECT_EQ(git_workspace::stable_repo_key(linked).value(), key);
  EXPECT_EQ(git_workspace::stable_repo_key(repo / "sub").value(), key);
}

TEST_F(IdentityTest, NormalizeCommit) {
  repo.tag_annotated("v1");
  // Cut to the 40 digits of an id, so that a trailing newline alone cannot make the two strings
  // differ.
  EXPECT_NE(repo.try_git({"rev-parse", "v1"}).out.substr(0, 40), first);  // the tag object itself
  EXPECT_EQ(git_workspace::normalize_commit(repo.path(), "v1").value(), first);
  EXPECT_EQ(git_workspace::normalize_commit(repo.path(), "  main \n").value(), first);

  // A tree id names a real object, but it cannot be peeled to a commit, so the ^{commit} suffix
  // makes git fail.
  std::string tree = repo.git({"rev-parse", "HEAD^{tree}"});
  auto r = git_workspace::normalize_commit(repo.path(), tree);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(R"(git ["rev-parse", ")" + tree + R"(^{commit}"] failed: )")) << r.error();

  // The leading space shows that trimming comes before the dash check: the message quotes `--all`
  // without it.
  r = git_workspace::normalize_commit(repo.path(), " --all");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid revision `--all`: a revision must not begin with \"-\"");
}

TEST_F(IdentityTest, LockKeyFollowsTheCanonicalPath) {
  auto main_lock = git_workspace::repo_git_lock(repo.path()).value();
  EXPECT_EQ(git_workspace::repo_git_lock(alias).value(), main_lock);
  EXPECT_EQ(git_workspace::repo_git_lock(repo / "." / "sub" / "..").value(), main_lock);
  // Unlike the stable key, the lock is not shared with a linked worktree, so sections in the two
  // trees may run at the same time.
  EXPECT_NE(git_workspace::repo_git_lock(linked).value(), main_lock);
  // A path that does not exist keys by its text as given.
  EXPECT_EQ(git_workspace::repo_lock_key(dir / "gone/../x"), (dir / "gone/../x").string());
}

TEST_F(IdentityTest, LockedSectionsOfOneRepositoryNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Half the threads name the repository through its symbolic link.
    std::string path = (t % 2 ? alias : repo.path()).string();
    threads.emplace_back([&, path] {
      for (int i = 0; i < 3; ++i) {
        auto r = git_workspace::with_repo_git_lock(path, "worktree_create", [&]() -> Result<int> {
          // fetch_add returns the count before the addition, so anything but 0 means another
          // thread is still inside.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          auto head = git_workspace::run_git(path, {"rev-parse", "HEAD"});  // git runs inside the lock
          // Counted down before the result is looked at, so a failed git call also leaves the
          // counter balanced.
          inside.fetch_sub(1);
          runs.fetch_add(1);
          if (!head) return fail(head.error());
          return 1;
        });
        EXPECT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Six threads with three rounds each give 18, which proves that no body was skipped.
  EXPECT_EQ(runs.load(), 18);
}

TEST_F(IdentityTest, LockedSectionLogsAndSurvivesFailureButNotAThrow) {
  std::string path = repo.path().string();
  testing::internal::CaptureStderr();
  auto failed = git_workspace::with_repo_git_lock(path, "worktree_finalize",
                                                  []() -> Result<std::string> { return fail("boom"); });
  // Runs straight after the failed section: a returned error releases the lock, while a thrown
  // exception does not leave it usable.
  auto ok = git_workspace::with_repo_git_lock(path, "worktree_cleanup", []() -> Status { return {}; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.error(), "boom");
  EXPECT_TRUE(ok);
  EXPECT_EQ(err,
            "[AGENT_WORKTREE] event=repo_scheduler.enter repo=" + path + " operation=worktree_finalize\n"
            "[AGENT_WORKTREE] event=repo_scheduler.exit repo=" + path + " operation=worktree_finalize ok=false\n"
            "[AGENT_WORKTREE] event=repo_scheduler.enter repo=" + path + " operation=worktree_cleanup\n"
            "[AGENT_WORKTREE] event=repo_scheduler.exit repo=" + path + " operation=worktree_cleanup ok=true\n");

  // A body that unwinds poisons this repository's mutex only.
  std::string other = linked.string();
  EXPECT_THROW((void)git_workspace::with_repo_git_lock(other, "worktree_reconcile",
                                                       []() -> Status { throw std::runtime_error("x"); }),
               std::runtime_error);
  testing::internal::CaptureStderr();
  auto poisoned = git_workspace::with_repo_git_lock(other, "worktree_reconcile", []() -> Status { return {}; });
  // The refusal comes before the enter line is logged, so a poisoned lock leaves no enter without
  // its exit.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
  // The main tree still works because the linked worktree, where the throw happened, has a
  // different lock.
  EXPECT_TRUE(git_workspace::with_repo_git_lock(path, "worktree_cleanup", []() -> Status { return {}; }));
}

TEST(LifecycleLog, LineShape) {
  TempDir dir;
  testing::internal::CaptureStderr();
  git_workspace::log_agent_worktree_lifecycle("spawn.start", "/r", "n1", dir.path(), "");
  // Empty values keep their field names in the line, and exists is answered from the disk: true
  // for the temporary folder, false for "gone".
  git_workspace::log_agent_worktree_lifecycle("cleanup.done", "", "", dir / "gone", "why not");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[AGENT_WORKTREE] event=spawn.start node_id=n1 path=" + dir.path().string() + " exists=true repo=/r detail=\n"
            "[AGENT_WORKTREE] event=cleanup.done node_id= path=" + (dir / "gone").string() +
                " exists=false repo= detail=why not\n");
}

}  // namespace
