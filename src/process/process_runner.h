// Runs one short-lived child program to completion under a deadline: git, the account checks, the
// model-catalogue refresh, the provider-limit read, the login shell's PATH. The child leads a new
// process group so that everything it starts is stopped with it: on the deadline the group gets
// SIGTERM, two seconds of grace, then SIGKILL. Its output is read on the calling thread as it comes
// (no reader threads), held up to a bound, and its exit is noticed through its pidfd. The call
// blocks; run it on a blocking thread, never on an io worker of the async runtime.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <cstddef>
#include <string>
#include <vector>

#include "process/child_process.h"

namespace process_runner {

// How long a stopped group may take to go away after SIGTERM before it is killed.
inline constexpr std::chrono::seconds kStopGrace{2};
// How often the child and, while stopping, its group are polled.
inline constexpr std::chrono::milliseconds kPollInterval{25};
// How long after the child's own exit a descendant that keeps an output pipe open may delay the
// result (never past the deadline plus the stop grace).
inline constexpr std::chrono::seconds kOutputLinger{3};
// The most bytes kept of each output stream by default.
inline constexpr size_t kMaxOutputBytes = 64u << 20;

struct CommandOutput {
  child_process::ExitStatus status;
  std::vector<unsigned char> stdout_bytes;  // unchanged; callers decode lossily
  std::vector<unsigned char> stderr_bytes;
};

// Why a deadline-bound child gave no output. message() is the text callers show.
struct CommandOutputError {
  enum class Kind { Spawn, MissingPipe, Wait, Stop, ReaderPanicked, Read, TimedOut, EndedByTheStop, Cancelled };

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
  // The child did not start, or did not finish well, because the application's stop had begun;
  // error is the stop's text, followed by how the child ended when it had started:
  // "The application is shutting down. (signal: 15 (SIGTERM))".
  static CommandOutputError ended_by_the_stop(std::string label,
                                              std::optional<child_process::ExitStatus> ended = std::nullopt);
  // The same for the calling thread's cancellation (process/cancellation.h), with its text:
  // "The work was stopped on request. (signal: 15 (SIGTERM))".
  static CommandOutputError cancelled(std::string label, std::optional<child_process::ExitStatus> ended = std::nullopt);

  // "Failed to run {label}: {error}", "{label} timed out after {ms}ms. stderr={stderr}", ...
  std::string message() const;
};

template <class T>
using RunResult = std::expected<T, CommandOutputError>;

// The bounds of one run.
struct RunLimits {
  std::chrono::nanoseconds timeout{0};  // counted from the start; zero stops at the first look
  std::chrono::milliseconds stop_grace = kStopGrace;
  std::chrono::milliseconds output_linger = kOutputLinger;
  size_t max_output_bytes = kMaxOutputBytes;  // per stream
  // Once the leader has exited, whatever it left running in its group is killed too, also what no
  // longer holds its pipes: for a run whose answer is all that is wanted of it.
  bool end_group_on_exit = false;
};

// What a run ended with, whichever way it ended.
struct RunOutcome {
  child_process::ExitStatus status;
  bool timed_out = false;   // the timeout passed and the group was stopped
  bool pipes_held = false;  // a descendant kept an output pipe open past the linger; it was killed
  std::vector<unsigned char> stdout_bytes;
  std::vector<unsigned char> stderr_bytes;
};

// Starts the command (consumed) as the leader of a new process group with standard output and
// standard error piped (standard input as the command says), and reads both until the child has
// exited and both pipes are closed. On the timeout the group is stopped (SIGTERM, grace, SIGKILL)
// and the outcome says timed_out. A child that did not exit with success while the application's
// stop was under way (the stop ends every child's group) fails with EndedByTheStop, as does one the
// stop did not let start: how it ended is the stop's doing, not the command's. In the same way a
// child the calling thread's cancellation did not let start, that did not exit with success once it
// was cancelled (the cancellation stops the group as a deadline does), or whose output was still
// being read when the cancellation came (the rest is given up), fails with Cancelled. A pipe held
// open by a descendant after the leader is gone is read no longer than the linger (and never past
// the timeout plus the grace); then the pipes are closed, what is left of the group is killed, and
// the outcome says pipes_held. Every pipe is closed and the leader reaped on return. Errors: Spawn,
// Wait, Stop, and Read for a failed read or for output beyond max_output_bytes ("more than {n}
// bytes").
RunResult<RunOutcome> run(child_process::Command command, const RunLimits& limits, const std::string& label);

// run() with the default bounds, for callers that want the output of a finished child only: a
// timeout is a TimedOut error carrying standard error. A child that exited on its own while a
// descendant held its pipes past the linger answers with what it wrote (its verdict is in). Once
// the child has exited, whatever it left running in its group is ended (end_group_on_exit).
RunResult<CommandOutput> command_output_with_timeout(child_process::Command command, std::chrono::nanoseconds timeout,
                                                     const std::string& label);

// Stops the child's whole process group: SIGTERM, probes every 25 ms for up to two seconds, then
// SIGKILL; reaps the leader and returns its status. Fails only with a Stop error.
RunResult<child_process::ExitStatus> terminate_command_tree(child_process::Child& child, const std::string& label);

}  // namespace process_runner
