// Stand-in programs for tests: small shell scripts written into a folder that is put first on this
// process's PATH, so code under test that looks a program up by name finds the stand-in.
//
//   test_support::TempDir dir;
//   test_support::write_script(dir / "bin", "codex", "echo codex-cli 9.9.9");
//   test_support::PathPrefix path(dir / "bin");   // PATH restored when path goes away
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// Writes dir/name (dir created) as "#!/bin/sh\n" + body, executable; returns its path.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

// The first executable called name on this process's PATH, none when there is none.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Puts dir in front of PATH (or makes PATH exactly dir with replace) for its lifetime. Changes the
// process environment: use it before starting threads that spawn children.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& dir, bool replace = false);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A `git` put first on PATH for its lifetime that runs the real git, except while a hold is set:
// then a git whose arguments hold the words given writes its pid to held_pid_file() and waits until
// the hold is released (or its group is ended). It holds a git that no hook or filter of git's own
// reaches (`rev-parse`, `worktree remove`) exactly where a test wants it. Set it up, as PathPrefix,
// before starting threads that spawn children.
class HeldGit {
 public:
  explicit HeldGit(const std::filesystem::path& dir);
  // Holds the next gits whose arguments contain words (as " words "), until release().
  void hold(const std::string& words);
  void release();
  std::filesystem::path held_pid_file() const { return held_; }

 private:
  std::filesystem::path hold_, held_;
  std::optional<PathPrefix> path_;
};

}  // namespace test_support
