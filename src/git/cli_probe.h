// Probes of the local command-line tools: is `git`, `codex` or `claude` there, which version, is
// the agent tool logged in. A probe never fails; whatever goes wrong lands in its `error` field.
//
// Each probe runs on the process module: the program looked up along the application's own PATH,
// arguments as given (no shell), the application's environment and working directory, an empty
// standard input, both outputs captured, in a process group of its own that is stopped (with
// everything it started) when the deadline passes. The calls block: run them on a blocking thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "git/types.h"

namespace git_workspace {

// How long one probe may run. A login-status probe can wait on the network; without a bound a
// stuck one would hold the environment check for ever.
inline constexpr std::chrono::seconds kCliProbeDeadline{20};

// Runs program with args once and reads what it said:
//   - not startable: installed false, error the operating system's text;
//   - exit code 0: installed true, version the trimmed standard output, else the trimmed standard
//     error, else absent;
//   - any other end: installed false, error the trimmed standard error, else the trimmed standard
//     output, else "`{program}` returned a non-zero exit status.";
//   - deadline passed (or another failure of the run): installed false, error the process
//     module's text ("{program} {args} timed out after {ms}ms. stderr={...}").
// Outputs are decoded as UTF-8 with invalid sequences replaced.
CliToolStatus run_cli_probe(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::milliseconds deadline = kCliProbeDeadline);

// The five probes, one after another: `git --version`, `codex --version`, `codex login status`,
// `claude --version`, `claude auth status`.
LocalEnvironmentStatus check_local_environment(std::chrono::milliseconds deadline = kCliProbeDeadline);

}  // namespace git_workspace
