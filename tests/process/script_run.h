// A shell script run to completion through process_runner::run, with a deadline far beyond any
// test's wait, for the tests of what refuses or ends such runs.
#pragma once

#include <chrono>
#include <string>

#include "process/process_runner.h"

namespace process_test {

inline process_runner::RunResult<process_runner::RunOutcome> run_script(const std::string& script) {
  child_process::Command command("/bin/sh");
  command.args({"-c", script});
  process_runner::RunLimits limits;
  limits.timeout = std::chrono::seconds(120);
  return process_runner::run(std::move(command), limits, "script");
}

}  // namespace process_test
