/*
 * Turns one run of a command-line tool into a CliToolStatus, and five such runs into the status of
 * the local environment. run_cli_probe hands the command to the process runner, then reads the
 * ending in a fixed order: a failed run first, then the exit status, then whichever output has
 * text. Probes share no state, so one failing leaves the others' results intact.
 */
#include "git/cli_probe.h"

#include "common/utf8.h"
#include "process/process_runner.h"

namespace git_workspace {
namespace {

std::string trimmed_output(const std::vector<unsigned char>& bytes) {
  std::string decoded =
      common::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return std::string(common::utf8::trim(decoded));
}

// "codex login status": names the probe in the process module's messages.
std::string probe_label(std::string_view program, const std::vector<std::string>& args) {
  std::string label(program);
  for (const auto& arg : args) label += " " + arg;
  return label;
}

}  // namespace

CliToolStatus run_cli_probe(std::string_view program, const std::vector<std::string>& args,
                            std::chrono::milliseconds deadline) {
  child_process::Command command{std::string(program)};
  command.args(args).stdin_mode(child_process::Stdio::null);
  CliToolStatus status;
  auto ran = process_runner::command_output_with_timeout(std::move(command), deadline, probe_label(program, args));
  if (!ran) {
    const auto& error = ran.error();
    // Only a failed start uses the bare error field; other kinds go through message(), whose text
    // names the probe by its label.
    status.error = error.kind == process_runner::CommandOutputError::Kind::Spawn ? error.error : error.message();
    return status;
  }
  std::string out = trimmed_output(ran->stdout_bytes);
  std::string err = trimmed_output(ran->stderr_bytes);
  if (ran->status.success()) {
    status.installed = true;
    // With both outputs empty, version stays unset although installed is true.
    if (!out.empty()) status.version = std::move(out);
    else if (!err.empty()) status.version = std::move(err);
    return status;
  }
  // Here installed keeps its default, so for the two login probes it tells whether the check
  // succeeded, not whether the program exists.
  if (!err.empty()) status.error = std::move(err);
  else if (!out.empty()) status.error = std::move(out);
  else status.error = "`" + std::string(program) + "` returned a non-zero exit status.";
  return status;
}

LocalEnvironmentStatus check_local_environment(std::chrono::milliseconds deadline) {
  LocalEnvironmentStatus env;
  // Each probe gets the full deadline, so five stuck ones take about 5 × 20 = 100 seconds by
  // default.
  env.git = run_cli_probe("git", {"--version"}, deadline);
  env.codex = run_cli_probe("codex", {"--version"}, deadline);
  env.codex_auth = run_cli_probe("codex", {"login", "status"}, deadline);
  env.claude = run_cli_probe("claude", {"--version"}, deadline);
  env.claude_auth = run_cli_probe("claude", {"auth", "status"}, deadline);
  return env;
}

}  // namespace git_workspace
