// What the git benchmarks measure against: git spawned bare (no runner, no lock, no deadline), and
// how long the repository lock was held, read from the lock's own lines in the back-end log.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_io.h"

extern char** environ;

namespace bench_git {

using Args = std::vector<std::string>;

// git with args in cwd: standard output collected, standard error dropped, nothing else.
inline std::string bare_git(const std::filesystem::path& cwd, const Args& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv{const_cast<char*>("git")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (spawned == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return out;
}

// Milliseconds between the last "enter" and "exit" lines of operation in the back-end log.
inline double lock_held_millis(const std::filesystem::path& log, const std::string& operation) {
  std::istringstream lines(common::read_file_text(log).value_or(""));
  std::string line;
  long long enter = 0, exit = 0;
  while (std::getline(lines, line)) {
    if (line.find("operation=" + operation) == std::string::npos) continue;
    long long ms = std::atoll(line.c_str() + 1);
    if (line.find("repo_scheduler.enter") != std::string::npos) enter = ms;
    if (line.find("repo_scheduler.exit") != std::string::npos) exit = ms;
  }
  return static_cast<double>(exit - enter);
}

}  // namespace bench_git
