/*
 * Creates, reuses, rebuilds and removes terminal worktrees, one folder per commit, and checks the
 * returned record, the disk, git's own list and the log. Each test gets a fresh repository from
 * the fixture, then usually prepares a worktree, disturbs it and prepares or cleans up again. The
 * rule behind the cases is that uncommitted work and folders unknown to git are kept, and the
 * caller gets an error or RetainedDirty instead. Cleanup needs the same repository and commit as
 * prepare, since the managed path is derived from both.
 */
#include "git/terminal_worktree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "git/repo_identity.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace git_workspace {
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type it
// prints; otherwise a failed comparison would show raw bytes.
void PrintTo(const TerminalWorktreeCleanup& c, std::ostream* os) {
  *os << (c.outcome == TerminalWorktreeCleanup::Outcome::Removed ? "Removed" : "RetainedDirty");
  for (const auto& f : c.changed_files) *os << " [" << f << "]";
}
}  // namespace git_workspace

namespace {

namespace fs = std::filesystem;
using git_workspace::cleanup_terminal_worktree;
using git_workspace::prepare_terminal_worktree;
using git_workspace::TerminalWorktreeCleanup;
using Outcome = TerminalWorktreeCleanup::Outcome;

const TerminalWorktreeCleanup kRemoved{};

// A repository with an ignored dependency folder and environment file, two commits, and a managed
// worktree base in a temporary folder.
class TerminalWorktree : public ::testing::Test {
 protected:
  // The root variable sends managed worktrees into the temporary folder and must be set before a
  // prepare or cleanup call. The dependency folder and .env.local are ignored by git, so only
  // scaffolding can bring them into a worktree.
  void SetUp() override {
    test_support::use_hermetic_git_env();
    ::setenv("QUILLBAY_WORKTREE_ROOT", (dir_ / "worktrees").c_str(), 1);
    repo_.write("README.md", "hello\n");
    repo_.write(".gitignore", "node_modules/\n.env.local\n");
    first_ = repo_.commit_all("one");
    repo_.write("README.md", "hello again\n");
    second_ = repo_.commit_all("two");
    repo_.write("node_modules/pkg/index.js", "x");
    repo_.write(".env.local", "SECRET=1\n");
  }
  void TearDown() override { ::unsetenv("QUILLBAY_WORKTREE_ROOT"); }

  std::string root() const { return fs::canonical(repo_.path()).string(); }
  // Builds the expected path apart from the function's own answer: the worktree root, the
  // repository key, "terminals", then the full commit hash. A short hash passed here would name a
  // different folder.
  fs::path place(const std::string& commit) const {
    return dir_ / "worktrees" / git_workspace::stable_repo_key(repo_.path()).value() / "terminals" / commit;
  }
  std::string worktree_list() { return repo_.git({"worktree", "list", "--porcelain"}); }
  bool listed(const fs::path& path) { return worktree_list().find(path.string()) != std::string::npos; }

  // Declared before repo_, whose initializer uses it; members are destroyed in reverse order, so
  // the folder outlives the repository object.
  test_support::TempDir dir_;
  test_support::GitRepo repo_{dir_ / "repo"};
  std::string first_, second_;
};

TEST_F(TerminalWorktree, CreatedOnceThenReusedByAnyNameOfTheCommitWithItsChanges) {
  ::testing::internal::CaptureStderr();
  auto made = prepare_terminal_worktree(repo_.path().string(), "main");
  ASSERT_TRUE(made) << made.error();
  const fs::path path = place(second_);
  EXPECT_EQ(*made, (git_workspace::TerminalWorktreeInfo{root(), second_, path.string(), false}));
  auto wt = test_support::GitRepo::open(path);
  EXPECT_EQ(wt.head(), second_);
  // Empty output means a detached HEAD, so the worktree occupies no branch that another checkout
  // may need.
  EXPECT_EQ(wt.git({"branch", "--show-current"}), "");
  EXPECT_TRUE(fs::is_symlink(path / "node_modules"));
  EXPECT_EQ(wt.git({"show", "HEAD:README.md"}), "hello again");
  EXPECT_TRUE(fs::exists(path / ".env.local"));

  wt.write("README.md", "edited in the terminal\n");
  wt.write("scratch.txt", "s");
  repo_.git({"tag", "v2", second_});
  // A short hash, a tag with spaces around it and the full hash lead to the same folder, since the
  // place depends on the resolved commit and not on the name given.
  for (std::string name : {second_.substr(0, 10), std::string(" v2 "), second_}) {
    auto again = prepare_terminal_worktree(repo_.path().string(), name);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (git_workspace::TerminalWorktreeInfo{root(), second_, path.string(), true})) << name;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(wt.git({"status", "--porcelain"}), " M README.md\n?? scratch.txt");
  const std::string ready = "[TERMINAL_WORKTREE] event=ready repo=" + root() + " commit=" + second_ + " path=" + path.string();
  EXPECT_NE(log.find(ready + " reused=false\n"), std::string::npos) << log;
  size_t reused_lines = 0;
  // Each search starts one character past the last match, so no line counts twice; the three names
  // above must give three lines.
  for (size_t at = log.find(ready + " reused=true\n"); at != std::string::npos; at = log.find(ready + " reused=true\n", at + 1))
    ++reused_lines;
  EXPECT_EQ(reused_lines, 3u);
  EXPECT_NE(log.find("event=repo_scheduler.enter repo=" + root() + " operation=terminal_worktree_prepare\n"),
            std::string::npos);

  // Scaffolding runs on reuse too: a dependency folder removed from the worktree comes back.
  fs::remove(path / "node_modules");
  ASSERT_TRUE(prepare_terminal_worktree(repo_.path().string(), "main"));
  EXPECT_TRUE(fs::is_symlink(path / "node_modules"));
}

TEST_F(TerminalWorktree, MovedHeadIsRebuiltWhenCleanAndPreservedWhenDirty) {
  const fs::path path = place(second_);
  ASSERT_TRUE(prepare_terminal_worktree(repo_.path().string(), second_));
  auto wt = test_support::GitRepo::open(path);
  // Moves the worktree off its commit but leaves it clean, so the next call may put it back on
  // second_. It then reports reused as false, although the folder was there before.
  wt.git({"checkout", "-q", "--detach", first_});
  auto rebuilt = prepare_terminal_worktree(repo_.path().string(), second_);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_FALSE(rebuilt->reused);
  EXPECT_EQ(wt.head(), second_);

  const std::string preserved = "Terminal worktree " + path.string() + " has moved from commit " + second_ +
                                " and has uncommitted changes; it was preserved.";
  struct Case {
    const char* what;
    const char* file;
  } cases[] = {{"modified", "README.md"}, {"untracked", "new.txt"}};
  for (const auto& c : cases) {
    // With HEAD on first_ and one edited or new file, a rebuild would lose work, so the call must
    // fail and leave both HEAD and the file alone.
    wt.git({"checkout", "-q", "--detach", first_});
    wt.write(c.file, "work in progress\n");
    EXPECT_EQ(prepare_terminal_worktree(repo_.path().string(), second_).error(), preserved) << c.what;
    EXPECT_EQ(wt.head(), first_) << c.what;
    EXPECT_EQ(wt.git({"status", "--porcelain", c.file}).substr(3), c.file) << c.what;
    wt.git({"checkout", "-q", "--", "."});
    wt.git({"clean", "-q", "-f"});
  }
}

TEST_F(TerminalWorktree, AFolderGitDoesNotListIsNeverTouched) {
  const fs::path path = place(first_);
  fs::create_directories(path);
  std::ofstream(path / "mine.txt") << "keep me";
  EXPECT_EQ(prepare_terminal_worktree(repo_.path().string(), first_).error(),
            "Managed terminal path exists but is not a registered Git worktree: " + path.string());
  EXPECT_EQ(cleanup_terminal_worktree(repo_.path().string(), first_, path.string()).error(),
            "Refusing to remove unregistered terminal directory: " + path.string());
  EXPECT_TRUE(fs::exists(path / "mine.txt"));
  // The single entry, mine.txt, shows that no link or environment file was added along with the
  // refusal.
  EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 1);
}

TEST_F(TerminalWorktree, AFolderDeletedByHandIsPrunedAndRecreated) {
  const fs::path path = place(second_);
  ASSERT_TRUE(prepare_terminal_worktree(repo_.path().string(), second_));
  // Deleting the folder leaves git's record of the worktree behind, and git refuses a plain add at
  // that path until the record is pruned.
  fs::remove_all(path);
  auto again = prepare_terminal_worktree(repo_.path().string(), second_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->reused);
  EXPECT_EQ(test_support::GitRepo::open(path).head(), second_);

  fs::remove_all(path);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cleanup_terminal_worktree(repo_.path().string(), second_, path.string()), kRemoved);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // With the folder already gone the answer is still Removed, but no removal is logged; the stale
  // record is cleared all the same.
  EXPECT_EQ(log.find("[TERMINAL_WORKTREE]"), std::string::npos) << log;
  EXPECT_FALSE(listed(path));
}

TEST_F(TerminalWorktree, CleanupOnlyAcceptsTheManagedPathWrittenPlainly) {
  const fs::path path = place(second_);
  ASSERT_TRUE(prepare_terminal_worktree(repo_.path().string(), second_));
  ASSERT_TRUE(prepare_terminal_worktree(repo_.path().string(), first_));
  test_support::GitRepo other(dir_ / "other");
  other.write("a", "a");
  other.commit_all("other");
  // A stale record that any prune would drop: a refused clean-up runs nothing.
  repo_.git({"worktree", "add", "-q", "--detach", (dir_ / "stale").string(), first_});
  fs::remove_all(dir_ / "stale");

  const std::string p = path.string();
  const std::string other_repo =
      (dir_ / "worktrees" / git_workspace::stable_repo_key(other.path()).value() / "terminals" / second_).string();
  // Another commit's place, another repository's place, a path with "..", a folder elsewhere and a
  // relative path. The third leads to the right folder and is refused anyway, so ".." is turned
  // down for how it is written, not for where it points.
  for (std::string given : {place(first_).string(), other_repo, p + "/../" + second_, (dir_ / "elsewhere").string(),
                            std::string("terminals/") + second_}) {
    EXPECT_EQ(cleanup_terminal_worktree(repo_.path().string(), second_, given).error(),
              "Refusing to remove terminal worktree outside its managed path: " + given);
  }
  EXPECT_TRUE(fs::exists(path / "README.md"));
  EXPECT_TRUE(fs::exists(place(first_) / "README.md"));
  EXPECT_TRUE(listed(dir_ / "stale"));

  // Trailing and doubled separators and "." name the same place; a subfolder of the repository
  // names the same repository.
  EXPECT_EQ(cleanup_terminal_worktree((repo_.path() / "node_modules").string(), second_, p + "/"), kRemoved);
  EXPECT_FALSE(fs::exists(path));
  const std::string doubled = place(first_).parent_path().string() + "//./" + first_;
  EXPECT_EQ(cleanup_terminal_worktree(repo_.path().string(), first_, doubled), kRemoved);
  EXPECT_FALSE(fs::exists(place(first_)));
}

TEST_F(TerminalWorktree, CleanupKeepsUncommittedWorkAndRemovesACleanWorktree) {
  const fs::path path = place(second_);
  ASSERT_TRUE(prepare_terminal_worktree(repo_.path().string(), second_));
  auto wt = test_support::GitRepo::open(path);
  wt.write("README.md", "changed\n");
  // Expected below as dir/new.txt, whereas plain git status would fold the new folder into a
  // single dir/ entry.
  wt.write("dir/new.txt", "n");
  wt.write("build.log", "ignored? no: only node_modules/ and .env.local are");
  wt.write(".env.local", "SECRET=2\n");
  // Git by default prints such UTF-8 names quoted, with octal escapes, while the expected list
  // holds the raw bytes.
  wt.write("\xC3\xBCn\xC3\xAF.txt", "u");

  ::testing::internal::CaptureStderr();
  auto kept = cleanup_terminal_worktree(repo_.path().string(), second_, path.string());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (TerminalWorktreeCleanup{Outcome::RetainedDirty, {" M README.md", "?? build.log", "?? dir/new.txt",
                                                                      "?? \xC3\xBCn\xC3\xAF.txt"}}));
  EXPECT_NE(log.find("[TERMINAL_WORKTREE] event=cleanup.retained_dirty repo=" + root() + " commit=" + second_ +
                     " path=" + path.string() + " changed_count=4\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("operation=terminal_worktree_cleanup ok=true"), std::string::npos) << log;
  EXPECT_EQ(git_workspace::terminal_worktree_changed_files(path.string()).value(), kept->changed_files);

  // Unmoved, it is reused with its work; once clean it goes.
  EXPECT_TRUE(prepare_terminal_worktree(repo_.path().string(), second_)->reused);
  EXPECT_EQ(wt.git({"show", "--no-patch", "--format=%H"}), second_);
  wt.git({"checkout", "-q", "--", "."});
  // -d is needed for dir/, and without -x the ignored files stay; they do not stop the removal
  // below.
  wt.git({"clean", "-q", "-f", "-d"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cleanup_terminal_worktree(repo_.path().string(), second_, path.string()), kRemoved);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[TERMINAL_WORKTREE] event=cleanup.removed repo=" + root() + " commit=" + second_ +
                     " path=" + path.string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(listed(path));
  // The worktree's node_modules was a link into the main tree; removal must take the link and not
  // the folder behind it.
  EXPECT_TRUE(fs::exists(repo_.path() / "node_modules/pkg/index.js"));
}

TEST_F(TerminalWorktree, CleanupOfACommitThatNoLongerResolvesFails) {
  repo_.write("c.txt", "c");
  const std::string third = repo_.commit_all("three");
  const fs::path path = place(third);
  ASSERT_TRUE(prepare_terminal_worktree(repo_.path().string(), third));
  repo_.git({"reset", "-q", "--hard", second_});
  repo_.git({"reflog", "expire", "--expire=now", "--all"});
  // The worktree's own HEAD keeps the commit reachable; drop the object behind git's back.
  const std::string object = third.substr(0, 2) + "/" + third.substr(2);
  fs::path objects = fs::path(repo_.git({"rev-parse", "--git-common-dir"}));
  // Git may answer with a relative path such as .git, which holds from the repository folder and
  // not from the test's own.
  if (objects.is_relative()) objects = repo_.path() / objects;
  // A loose object lies in a folder named after its first two hash digits, so abcd... is stored as
  // objects/ab/cd...
  fs::remove(objects / "objects" / object);
  // The ^{commit} suffix makes git read the object, so knowing the full hash is no longer enough.
  // After this failure the folder and its record must both still be there.
  auto r = cleanup_terminal_worktree(repo_.path().string(), third, path.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git [\"rev-parse\", \"" + third + "^{commit}\"] failed: ")) << r.error();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(listed(path));
  EXPECT_EQ(cleanup_terminal_worktree(repo_.path().string(), "--all", path.string()).error(),
            "Invalid revision `--all`: a revision must not begin with \"-\"");
}

TEST_F(TerminalWorktree, SettingsComeFromTheRepositoryRootWhenGivenASubfolder) {
  // These lists take the place of the defaults: deps and *.secret are brought in, while
  // node_modules and .env.local, present in the main tree, stay out.
  repo_.write(".quillbay/config.json", R"({"worktree":{"dependencyLinkDirs":["deps"],"envFilePatterns":["*.secret"]}})");
  repo_.write(".gitignore", "node_modules/\n.env.local\ndeps/\n*.secret\n");
  repo_.write("sub/keep.txt", "k");
  const std::string head = repo_.commit_all("settings");
  repo_.write("deps/lib.txt", "d");
  repo_.write("app.secret", "s");

  auto info = prepare_terminal_worktree((repo_.path() / "sub").string(), "HEAD");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->repo_root, root());
  const fs::path path(info->worktree_path);
  EXPECT_EQ(path, place(head));
  EXPECT_TRUE(fs::is_symlink(path / "deps"));
  EXPECT_TRUE(fs::exists(path / "app.secret"));
  EXPECT_FALSE(fs::exists(path / "node_modules"));
  EXPECT_FALSE(fs::exists(path / ".env.local"));
  // The deps/ pattern in .gitignore has a trailing slash and so does not match a link; the empty
  // list therefore relies on the exclude entry that linking adds.
  EXPECT_TRUE(git_workspace::terminal_worktree_changed_files(path.string()).value().empty());
}

}  // namespace
