/*
 * Runs the scaffolding of worktrees against real git repositories in temporary folders: finding
 * dependency folders, linking them into a worktree, copying ignored environment files and
 * rewriting the managed block in git's exclude file. A typical test commits the tracked files,
 * adds untracked ones, checks out a detached worktree, calls the function and looks at the disk.
 * The order matters, because an unignored file written before the commit would arrive with the
 * checkout and prove nothing. Worktrees share the repository's exclude file, so they also share
 * its block.
 */
#include "git/scaffolding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/file_io.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using worktree_config::AgentWorktreeConfig;

// A file that can't be read gives "<missing>", so a comparison fails with readable text instead of
// stopping on an error value.
std::string read(const fs::path& p) { return common::read_file_text(p).value_or("<missing>"); }

std::vector<std::string> as_strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

TEST(Scaffolding, DependencyFoldersAreFoundAtTheRootAndOneLevelBelow) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "repo");
  repo.write("node_modules/a/index.js", "x");
  repo.write("pkg/node_modules/b/index.js", "x");
  repo.write("pkg/deep/node_modules/c/index.js", "x");  // two levels down: not found
  repo.write(".hidden/node_modules/d", "x");            // hidden top-level folders are skipped
  repo.write("tools/venv/bin/python", "x");
  repo.write("explicit/path/dir/f", "x");
  // A plain name is looked for at the root and in its direct subfolders, which is how venv turns
  // up as tools/venv. A name holding a path is found from the root as written, and one that
  // doesn't exist is left out without an error.
  auto found = git_workspace::collect_dependency_dirs(repo.path(), {"node_modules", "venv", "explicit/path/dir", "missing/x"});
  ASSERT_TRUE(found) << found.error();
  auto names = as_strings(*found);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"explicit/path/dir", "node_modules", "pkg/node_modules", "tools/venv"}));
}

TEST(Scaffolding, LinksDependenciesAndKeepsOneSortedExcludeBlock) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "repo");
  repo.write("README.md", "r");
  repo.write("vendor/lib.txt", "tracked");  // tracked: arrives with the checkout, never linked
  repo.commit_all("init");
  repo.write("node_modules/a/index.js", "x");
  repo.write("my dir/*star/x", "x");
  auto exclude = repo.path() / ".git/info/exclude";
  // Starts with a managed block between two user lines and spare blank lines at the end: /old must
  // survive, both user lines end up above the block, and one blank line remains.
  common::write_file_atomically(exclude, "# user line\n# quillbay-managed-scaffolding:start\n/old\n"
                                          "# quillbay-managed-scaffolding:end\nuser-after\n\n\n")
      .value();

  AgentWorktreeConfig config;
  config.dependency_link_dirs = {"node_modules", "vendor", "my dir/*star"};
  auto wt1 = dir / "wt1";
  repo.git({"worktree", "add", "--detach", wt1.string(), "HEAD"});
  auto linked = git_workspace::link_dependencies(repo.path(), wt1, config);
  ASSERT_TRUE(linked) << linked.error();
  // The links come back in config order, not sorted as in the exclude file; vendor is absent since
  // the checkout already has it.
  EXPECT_EQ(as_strings(*linked), (std::vector<std::string>{"node_modules", "my dir/*star"}));
  EXPECT_TRUE(fs::is_symlink(wt1 / "node_modules"));
  EXPECT_EQ(fs::read_symlink(wt1 / "node_modules"), repo.path() / "node_modules");
  EXPECT_FALSE(fs::is_symlink(wt1 / "vendor"));
  // Space and star are escaped, because a bare star would act as a wildcard. The leading slash
  // ties an entry to the root, and there is no trailing slash, since a pattern like /node_modules/
  // matches only real folders and would not hide a symbolic link.
  EXPECT_EQ(read(exclude),
            "# user line\nuser-after\n\n# quillbay-managed-scaffolding:start\n/my\\ dir/\\*star\n/node_modules\n/old\n"
            "# quillbay-managed-scaffolding:end\n");

  // A second worktree adds nothing new; each entry stays once; the links are the git-invisible kind.
  auto wt2 = dir / "wt2";
  repo.git({"worktree", "add", "--detach", wt2.string(), "HEAD"});
  std::string before = read(exclude);
  ASSERT_TRUE(git_workspace::link_dependencies(repo.path(), wt2, config));
  EXPECT_EQ(read(exclude), before);
  EXPECT_EQ(test_support::GitRepo::open(wt2).git({"status", "--porcelain"}), "");

  // Nothing to link: the exclude file is not touched.
  fs::remove(exclude);
  AgentWorktreeConfig none;
  none.dependency_link_dirs = {"not_there"};
  ASSERT_TRUE(git_workspace::link_dependencies(repo.path(), wt2, none));
  EXPECT_FALSE(fs::exists(exclude));
}

TEST(Scaffolding, CopiesOnlyIgnoredPatternMatchedEnvFiles) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "repo");
  repo.write(".gitignore", ".env.local\napp/.env\nnode_modules/\n");
  repo.write(".env", "TRACKED=1");  // tracked: comes with the checkout
  repo.commit_all("init");
  repo.write(".env.local", "SECRET=1");
  ::chmod((repo.path() / ".env.local").c_str(), 0600);
  repo.write("app/.env", "APP=1");
  repo.write("node_modules/pkg/.env.local", "never entered");
  fs::create_symlink(repo.path() / ".env.local", repo.path() / ".env.link");
  auto wt = dir / "wt";
  repo.git({"worktree", "add", "--detach", wt.string(), "HEAD"});
  fs::create_directories(wt / "app");
  common::write_file_atomically(wt / "app/.env", "stale").value();

  AgentWorktreeConfig config;
  ASSERT_TRUE(git_workspace::copy_env_files(repo.path(), wt, config));
  EXPECT_EQ(read(wt / ".env.local"), "SECRET=1");
  struct stat st {};
  ASSERT_EQ(::stat((wt / ".env.local").c_str(), &st), 0);
  // The mask drops the file type bits; the copy must keep the owner-only permissions set with
  // chmod above.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(wt / "app/.env"), "APP=1");
  EXPECT_FALSE(fs::exists(wt / "node_modules"));
  // symlink_status looks at the link itself, while a plain exists would follow it and miss a
  // dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wt / ".env.link")));

  config.copy_env_files = false;
  fs::remove(wt / ".env.local");
  ASSERT_TRUE(git_workspace::copy_env_files(repo.path(), wt, config));
  EXPECT_FALSE(fs::exists(wt / ".env.local"));
}

// An older commit tracks links where the main tree now holds a folder or the file itself: the
// worktree checked out there gets neither the main tree's secrets nor dependency links written
// through those links. Each refusal is logged and the rest is still done.
TEST(Scaffolding, NothingIsWrittenThroughALinkInTheCheckout) {
  test_support::TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  test_support::GitRepo repo(dir / "repo");
  repo.write(".gitignore", ".env*\nnode_modules/\n");
  fs::create_symlink(elsewhere, repo.path() / "cfg");
  // The target of this link doesn't exist, so a write through it would create
  // elsewhere/file-target and be caught by the is_empty check below.
  fs::create_symlink(elsewhere / "file-target", repo.path() / ".env.local");
  fs::create_symlink(elsewhere, repo.path() / "pkg");
  repo.git({"add", "-f", ".gitignore", "cfg", ".env.local", "pkg"});
  std::string with_links = repo.commit_all("links");
  repo.git({"rm", "-q", "--cached", "cfg", ".env.local", "pkg"});
  for (const char* link : {"cfg", ".env.local", "pkg"}) fs::remove(repo.path() / link);
  repo.write("cfg/.env", "CFG_SECRET=1");
  repo.write(".env.local", "ROOT_SECRET=1");
  repo.write("pkg/node_modules/m/index.js", "x");
  repo.write("app/.env", "APP=1");
  repo.commit_all("folders");
  auto wt = dir / "wt";
  // Checks out the earlier commit, so cfg, .env.local and pkg are links here while the main tree
  // has folders or a file under those names.
  repo.git({"worktree", "add", "--detach", wt.string(), with_links});

  AgentWorktreeConfig config;
  ::testing::internal::CaptureStderr();
  auto linked = git_workspace::link_dependencies(repo.path(), wt, config);
  auto copied = git_workspace::copy_env_files(repo.path(), wt, config);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(linked) << linked.error();
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(linked->empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(read(wt / "app/.env"), "APP=1");
  for (const char* event : {"event=create.link_dependency.refused", "event=create.env_copy.refused"})
    EXPECT_NE(log.find(event), std::string::npos) << event << "\n" << log;
  EXPECT_NE(log.find("wt/cfg\" is a symbolic link"), std::string::npos) << log;
}

// Entries come out sorted whatever their input order, and the CRLF of a user line becomes a plain
// line feed. A blank line separates user text from the block and is left out when there is no user
// text.
TEST(Scaffolding, ExcludeRewriteKeepsUserLines) {
  EXPECT_EQ(git_workspace::rewrite_exclude_text("", {"/b", "/a"}),
            "# quillbay-managed-scaffolding:start\n/a\n/b\n# quillbay-managed-scaffolding:end\n");
  // A start marker without an end drops the rest of the file into the block.
  EXPECT_EQ(git_workspace::rewrite_exclude_text("keep\r\n# quillbay-managed-scaffolding:start\n/x\n", {"/y"}),
            "keep\n\n# quillbay-managed-scaffolding:start\n/x\n/y\n# quillbay-managed-scaffolding:end\n");
}

}  // namespace
