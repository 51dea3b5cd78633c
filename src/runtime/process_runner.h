// Runs one short-lived child program to completion under a deadline: the account checks, the
// model-catalogue refresh, the provider-limit read. The child leads a new process group so that
// everything it starts is stopped with it: on the deadline the group gets SIGTERM, two seconds of
// grace, then SIGKILL. The call blocks; run it on a thread of your own, never on an async task.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "runtime/child_process.h"

namespace process_runner {

// How long a stopped group may take to go away after SIGTERM before it is killed.
inline constexpr std::chrono::seconds kStopGrace{2};
// How often the child and, while stopping, its group are polled.
inline constexpr std::chrono::milliseconds kPollInterval{25};

struct CommandOutput {
  child_process::ExitStatus status;
  std::vector<unsigned char> stdout_bytes;  // unchanged; callers decode lossily
  std::vector<unsigned char> stderr_bytes;
};

// Why a deadline-bound child gave no output. message() is the text callers show.
struct CommandOutputError {
  enum class Kind { Spawn, MissingPipe, Wait, Stop, ReaderPanicked, Read, TimedOut };

  Kind kind;
  std::string label;
  std::string stream;  // "stdout" or "stderr" (MissingPipe, ReaderPanicked, Read)
  std::string error;   // OS error text (Spawn, Wait, Read) or the stop procedure's text (Stop)
  std::chrono::nanoseconds timeout{0};  // TimedOut: the deadline the caller passed
  std::string stderr_text;              // TimedOut: decoded, trimmed standard error

  static CommandOutputError spawn(std::string label, std::string error);
  static CommandOutputError missing_pipe(std::string label, std::string stream);
  static CommandOutputError wait(std::string label, std::string error);
  static CommandOutputError stop(std::string label, std::string error);
  static CommandOutputError reader_panicked(std::string label, std::string stream);
  static CommandOutputError read(std::string label, std::string stream, std::string error);
  static CommandOutputError timed_out(std::string label, std::chrono::nanoseconds timeout, std::string stderr_text);

  // "Failed to run {label}: {error}", "{label} timed out after {ms}ms. stderr={stderr}", ...
  std::string message() const;
};

template <class T>
using RunResult = std::expected<T, CommandOutputError>;

// Starts the command (consumed) as the leader of a new process group with standard output and
// standard error piped, and waits until it has exited and both pipes are read to the end, or until
// the timeout. On the timeout the group is stopped and the result is TimedOut, carrying standard
// error only. A pipe held open by a descendant after the leader is gone is waited for no longer
// than the rest of the timeout plus the grace period; then the pipes are closed, what is left of
// the group is killed, and the result is TimedOut as well. Every pipe is closed on return.
RunResult<CommandOutput> command_output_with_timeout(child_process::Command command, std::chrono::nanoseconds timeout,
                                                     const std::string& label);

// Stops the child's whole process group: SIGTERM, probes every 25 ms for up to two seconds, then
// SIGKILL; reaps the leader and returns its status. Fails only with a Stop error.
RunResult<child_process::ExitStatus> terminate_command_tree(child_process::Child& child, const std::string& label);

}  // namespace process_runner
