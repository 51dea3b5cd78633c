// Hermetic git repositories for tests.
//
// use_hermetic_git_env() points this test process at a private HOME and global git config
// (GIT_CONFIG_GLOBAL, GIT_CONFIG_NOSYSTEM=1), with a fixed identity ("Test User"
// <test@example.com>), default branch "main", no signing and no autocrlf. It sets the process
// environment, so code under test that runs git (the git runner inherits the environment) sees the
// same hermetic set-up. Call it before starting threads; GitRepo's constructor calls it for you, and
// calling it again does nothing.
//
// GitRepo builds a repository in a directory with deterministic history: every git call it makes
// (git() and the helpers built on it, including `init` and `add`) runs with author and committer
// dates one minute after the previous call of that object, starting from 2024-01-01T00:00:00Z, so
// ids and dates are the same in every run. (The first commit after init + add is at 00:02.) Every helper that runs git fails the
// current test (ADD_FAILURE) when git fails and returns what it could.
//
//   test_support::TempDir dir;
//   test_support::GitRepo repo(dir / "repo");
//   repo.write("a.txt", "one\n");
//   std::string first = repo.commit_all("first");
//   repo.git({"checkout", "-b", "side"});
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run_command.h"

namespace test_support {

// Sets HOME, GIT_CONFIG_GLOBAL and GIT_CONFIG_NOSYSTEM for this process (once), clears git's
// identity and repository variables the caller's environment may hold (GIT_AUTHOR_NAME, GIT_DIR,
// ...), and returns the private home directory.
const std::filesystem::path& use_hermetic_git_env();

class GitRepo {
 public:
  // Creates dir (and its parents) and runs `git init` there with branch "main".
  explicit GitRepo(std::filesystem::path dir);
  // Wraps an existing repository or worktree directory without initialising it (its commits still
  // get dates from this object's own clock).
  static GitRepo open(std::filesystem::path dir);

  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return dir_ / rel; }

  // Writes a file relative to the repository (parent folders created), bytes as given.
  void write(const std::filesystem::path& rel, const std::string& content) const;
  void remove(const std::filesystem::path& rel) const;

  // Stages everything (git add -A) and commits; returns the new commit's full id.
  std::string commit_all(const std::string& message);
  // Commits what is staged, allowing an empty commit; returns the new id.
  std::string commit_empty(const std::string& message);
  // Runs `git merge --no-ff -m message branch` with the next date; returns the new id.
  std::string merge(const std::string& branch, const std::string& message);
  // An annotated tag on target; returns nothing (the tag's object id is `git rev-parse name`).
  void tag_annotated(const std::string& name, const std::string& target = "HEAD");

  // Runs git with the next dates; fails the test on a non-zero exit; returns stdout, trimmed.
  std::string git(const std::vector<std::string>& args);
  // Runs git and returns everything, whatever the exit status.
  CommandResult try_git(const std::vector<std::string>& args) const;

  std::string head() const;                           // full id of HEAD
  std::string rev(const std::string& name) const;     // full id of name^{commit}
  // Full ids of the commit's parents, first parent first (none for a root commit).
  std::vector<std::string> parents(const std::string& commit) const;

 private:
  GitRepo(std::filesystem::path dir, bool init);
  std::map<std::string, std::string> next_dates();
  CommandResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const;

  std::filesystem::path dir_;
  int minutes_ = 0;
};

}  // namespace test_support
