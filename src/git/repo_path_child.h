// The repository-path check's own child runner (to be replaced by the process module's).
//
// Runs a program found on PATH with an empty standard input, collecting its standard output and
// standard error, and kills its whole process group once a deadline passes. The child inherits the
// environment and working directory, and leads a process group of its own so that whatever it
// starts dies with it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace git_workspace::repo_path_child {

struct ChildOutcome {
  bool timed_out = false;
  int wait_status = 0;  // as waitpid reported it; meaningless when timed_out
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool exited_successfully() const;
};

// Fails only when the program cannot be started, with the operating system's error text.
Result<ChildOutcome> run_child_with_deadline(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds deadline);

}  // namespace git_workspace::repo_path_child
