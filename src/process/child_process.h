// Starting child programs: a prepared command (program, arguments, working directory, environment
// changes, standard streams, process group), the started child with its pipe ends, and the wait
// status as users read it. Every pipe this module opens is close-on-exec, and a child keeps no
// descriptor of the application beyond its three standard streams, so concurrent spawns never leak
// one child's pipes into another child.
//
// This is the bottom of the process module: run children through process_runner (to completion,
// under a deadline) or process_stream (long-lived, line by line), never through spawn() alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/nul_byte.h"
#include "common/unique_fd.h"
#include "common/result.h"

namespace child_process {

using UniqueFd = common::UniqueFd;

// A wait status as the operating system reports it.
class ExitStatus {
 public:
  ExitStatus() = default;
  explicit ExitStatus(int raw) : raw_(raw) {}

  int raw() const { return raw_; }
  // A normal exit with code 0.
  bool success() const;
  // The exit code of a normal exit, none when a signal ended the child.
  std::optional<int> code() const;
  // The signal that ended the child, none for a normal exit.
  std::optional<int> signal() const;
  // "exit status: 3", or "signal: 9 (SIGKILL)" (with " (core dumped)" when one was written).
  std::string to_string() const;

 private:
  int raw_ = 0;
};

enum class Stdio { inherit, null, piped };

// A child command that has not been started yet. The environment is the application's own with the
// command's changes applied on top, as the child will see it.
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& current_dir(std::filesystem::path dir);
  Command& env(const std::string& key, std::string value);
  Command& env_remove(const std::string& key);
  // Starts the child from an empty environment (plus later env() settings).
  Command& env_clear();
  Command& stdin_mode(Stdio mode);
  // Standard input read from this open descriptor (from its current offset), in place of the mode.
  // The command borrows it: keep it open until spawn() has returned.
  Command& stdin_from(int fd);
  Command& stdout_mode(Stdio mode);
  Command& stderr_mode(Stdio mode);
  // Makes the child the leader of a new process group (group id = its process id).
  Command& new_process_group(bool on = true);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  // The value the child will see for key (the command's own setting, else the inherited one).
  std::optional<std::string> env_value(const std::string& key) const;
  // The variables the command sets or removes itself (removals hold none).
  const std::map<std::string, std::optional<std::string>>& env_changes() const { return env_changes_; }
  // The child's whole environment as "KEY=VALUE" entries.
  std::vector<std::string> environment_entries() const;

  Stdio stdin_io() const { return stdin_; }
  int stdin_source() const { return stdin_fd_; }  // -1: none, the mode applies
  Stdio stdout_io() const { return stdout_; }
  Stdio stderr_io() const { return stderr_; }
  bool creates_process_group() const { return new_group_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  bool env_cleared_ = false;
  std::map<std::string, std::optional<std::string>> env_changes_;
  Stdio stdin_ = Stdio::inherit;
  int stdin_fd_ = -1;
  Stdio stdout_ = Stdio::inherit;
  Stdio stderr_ = Stdio::inherit;
  bool new_group_ = false;
};

// A started child. The pipe ends exist for the streams the command asked to pipe. Dropping a Child
// neither kills nor reaps it.
struct Child {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  std::optional<ExitStatus> status;  // set once the child has been reaped

  // Polls without blocking: the status once exited, none while running, or the OS error text.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has exited; fails with the OS error text.
  Result<ExitStatus> wait();
};

// What spawn() answers when the program, an argument, the working directory or an environment
// variable it sets holds a NUL byte (the child would see only the text before it).
inline constexpr std::string_view kNulByteMessage = common::kNulByteMessage;

// Starts the command. Descriptors other than the three standard streams are closed in the child.
// Once the application's stop has begun it starts nothing and fails with the stop's text
// (process/stop_gate.h).
// The program is taken as a path when it contains "/", and is otherwise looked
// up along the PATH the child will see. Fails with the OS error text ("No such file or directory
// (os error 2)").
Result<Child> spawn(const Command& command);

}  // namespace child_process
