// The repository path check against real git repositories and a real git program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/clock.h"
#include "git/repo_path.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class RepoPathCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::GitRepo repo(tmp / "repo");
    repo.write("src/main.c", "int main;\n");
    repo.commit_all("first");
    test_support::run_command({"git", "init", "-q", "--bare", (tmp / "bare.git").string()});
    fs::create_directories(tmp / "plain");
    fs::create_symlink(tmp / "repo", tmp / "link");
  }
  std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

  test_support::TempDir tmp;
};

// Replaces PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : saved_(std::getenv("PATH")) { setenv("PATH", value.c_str(), 1); }
  ~ScopedPath() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST_F(RepoPathCheck, AcceptsWorkTreeFoldersAndRejectsEverythingElse) {
  const std::string repo = canon(tmp / "repo");
  struct Case {
    std::string input;
    std::optional<std::string> path;  // the canonical path, when accepted
    std::string error;                // the message, when rejected
  };
  const std::string missing = (tmp / "missing").string();
  const Case cases[] = {
      {repo, repo, ""},
      {" \t" + repo + "/\n", repo, ""},                         // surrounding white space, trailing slash
      {(tmp / "repo" / "src").string(), repo + "/src", ""},     // a subfolder stays itself
      {(tmp / "repo" / "src" / "..").string(), repo, ""},       // parent step resolved
      {(tmp / "link").string(), repo, ""},                      // symbolic link resolved to its target
      {"  \t ", std::nullopt, "Local repo path is required."},
      {"", std::nullopt, "Local repo path is required."},
      // A stored folder that is not absolute is not read against the working folder.
      {".", std::nullopt, "Local repo path must be an absolute path, got \".\""},
      {" repo/src ", std::nullopt, "Local repo path must be an absolute path, got \"repo/src\""},
      {"  " + missing + " ", std::nullopt,
       "Cannot access local repo path " + missing + ": No such file or directory (os error 2)"},
      {(tmp / "repo" / "src" / "main.c").string(), std::nullopt, "Local repo path is not a directory."},
      {(tmp / "repo" / ".git").string(), std::nullopt, "Local repo path is not a git worktree."},
      {(tmp / "bare.git").string(), std::nullopt, "Local repo path is not a git worktree."},
      {(tmp / "plain").string(), std::nullopt, "Local repo path is not a git worktree."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = git_workspace::canonical_local_repo_path(c.input);
    if (c.path) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.path);
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(RepoPathCheck, WithoutGitOnThePathNamesTheTrimmedInput) {
  ScopedPath path((tmp / "plain").string());
  auto result = git_workspace::canonical_local_repo_path(" " + (tmp / "repo").string() + " ");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to run git for local repo path " + (tmp / "repo").string() +
                                ": No such file or directory (os error 2)");
}

TEST_F(RepoPathCheck, HungGitIsKilledWithItsChildrenAtTheDeadline) {
  // A git that starts a child and never answers, like one stuck on a stalled network mount. The
  // grandchild would keep the output pipe open if only the direct child were killed.
  fs::create_directories(tmp / "bin");
  test_support::run_shell("printf '#!/bin/sh\\nsleep 30 &\\necho $! > \"" + (tmp / "grandchild").string() +
                              "\"\\nwait\\n' > bin/git && chmod +x bin/git",
                          tmp.path());
  ScopedPath path((tmp / "bin").string() + ":/usr/bin:/bin");
  // The deadline leaves a busy machine's shell time to start the grandchild and note its pid.
  const int64_t started = common::monotonic_millis();
  auto result = git_workspace::check_local_repo_path((tmp / "repo").string(), std::chrono::milliseconds(2000));
  EXPECT_LT(common::monotonic_millis() - started, 20'000);  // the deadline's, not the fake's 30 s
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to run git for local repo path " + (tmp / "repo").string() + ": no answer within 2000 ms");
  auto pid = test_support::run_shell("cat grandchild", tmp.path()).out;
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // The grandchild was in the killed group: it is gone or a zombie waiting to be reaped.
  const bool gone = test_support::eventually([&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state_at = line.rfind(") ");
    return state_at == std::string::npos || line[state_at + 2] == 'Z';
  });
  EXPECT_TRUE(gone);
}

}  // namespace
