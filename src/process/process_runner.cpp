#include "process/process_runner.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include "common/utf8.h"
#include "process/cancellation.h"
#include "process/child_pump.h"
#include "process/stop_gate.h"

namespace process_runner {

using child_process::Child;
using child_process::ExitStatus;
using Clock = std::chrono::steady_clock;

CommandOutputError CommandOutputError::spawn(std::string label, std::string error) {
  return {Kind::Spawn, std::move(label), {}, std::move(error), {}, {}};
}
CommandOutputError CommandOutputError::missing_pipe(std::string label, std::string stream) {
  return {Kind::MissingPipe, std::move(label), std::move(stream), {}, {}, {}};
}
CommandOutputError CommandOutputError::wait(std::string label, std::string error) {
  return {Kind::Wait, std::move(label), {}, std::move(error), {}, {}};
}
CommandOutputError CommandOutputError::stop(std::string label, std::string error) {
  return {Kind::Stop, std::move(label), {}, std::move(error), {}, {}};
}
CommandOutputError CommandOutputError::reader_panicked(std::string label, std::string stream) {
  return {Kind::ReaderPanicked, std::move(label), std::move(stream), {}, {}, {}};
}
CommandOutputError CommandOutputError::read(std::string label, std::string stream, std::string error) {
  return {Kind::Read, std::move(label), std::move(stream), std::move(error), {}, {}};
}
CommandOutputError CommandOutputError::timed_out(std::string label, std::chrono::nanoseconds timeout,
                                                 std::string stderr_text) {
  return {Kind::TimedOut, std::move(label), {}, {}, timeout, std::move(stderr_text)};
}

CommandOutputError CommandOutputError::ended_by_the_stop(std::string label,
                                                         std::optional<child_process::ExitStatus> ended) {
  std::string error(stop_gate::kEndedByTheStop);
  if (ended) error += " (" + ended->to_string() + ")";
  return {Kind::EndedByTheStop, std::move(label), {}, std::move(error), {}, {}};
}

CommandOutputError CommandOutputError::cancelled(std::string label, std::optional<child_process::ExitStatus> ended) {
  std::string error(cancellation::kCancelled);
  if (ended) error += " (" + ended->to_string() + ")";
  return {Kind::Cancelled, std::move(label), {}, std::move(error), {}, {}};
}

std::string CommandOutputError::message() const {
  switch (kind) {
    case Kind::Spawn:
    case Kind::EndedByTheStop:
    case Kind::Cancelled:
      return "Failed to run " + label + ": " + error;
    case Kind::MissingPipe:
      return "Failed to capture " + label + " " + stream;
    case Kind::Wait:
      return "Failed while waiting for " + label + ": " + error;
    case Kind::Stop:
      return "Failed to stop " + label + ": " + error;
    case Kind::ReaderPanicked:
      return label + " " + stream + " reader panicked";
    case Kind::Read:
      return "Failed to read " + label + " " + stream + ": " + error;
    case Kind::TimedOut: {
      long long ms = timeout.count() > 0 ? timeout.count() / 1'000'000 : 0;
      return label + " timed out after " + std::to_string(ms) + "ms. stderr=" + stderr_text;
    }
  }
  return label;
}

namespace {

std::string trimmed_text(const std::vector<unsigned char>& bytes) {
  std::string decoded =
      common::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return std::string(common::utf8::trim(decoded));
}

// now + d, or the clock's end when that would overflow.
Clock::time_point deadline_after(Clock::time_point now, std::chrono::nanoseconds d) {
  d = std::max(d, std::chrono::nanoseconds::zero());
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

RunResult<ExitStatus> terminate_command_tree(Child& child, const std::string& label) {
  child_pump::GroupStop stop(child, kStopGrace);
  while (true) {
    auto probed = stop.probe();
    if (!probed) return std::unexpected(CommandOutputError::stop(label, probed.error()));
    if (*probed) return **probed;
    std::this_thread::sleep_for(kPollInterval);
  }
}

RunResult<RunOutcome> run(child_process::Command command, const RunLimits& limits, const std::string& label) {
  command.new_process_group()
      .stdout_mode(child_process::Stdio::piped)
      .stderr_mode(child_process::Stdio::piped);
  if (!stop_gate::check_open()) return std::unexpected(CommandOutputError::ended_by_the_stop(label));
  // Watched from before the start: a cancellation that comes at any point from here on stops the
  // child's group as soon as the pump runs.
  child_pump::Control control(label);
  auto watch = cancellation::watch_current([&control] { control.request_stop(); });
  if (!watch) return std::unexpected(CommandOutputError::cancelled(label));
  auto spawned = child_process::spawn(command);
  if (!spawned) return std::unexpected(CommandOutputError::spawn(label, spawned.error()));
  Child child = std::move(*spawned);
  if (!child.stdout_pipe || !child.stderr_pipe) {
    const char* stream = child.stdout_pipe ? "stderr" : "stdout";
    child.stdout_pipe.reset();
    child.stderr_pipe.reset();
    (void)terminate_command_tree(child, label);
    return std::unexpected(CommandOutputError::missing_pipe(label, stream));
  }

  RunOutcome outcome;
  std::vector<unsigned char>* kept[2] = {&outcome.stdout_bytes, &outcome.stderr_bytes};
  bool overflowed[2] = {false, false};
  // Output beyond the bound makes the run a failure, so the child is stopped at once rather than
  // left writing until the deadline.
  auto sink = [&](child_pump::Stream stream, std::string_view bytes) {
    const int i = static_cast<int>(stream);
    if (overflowed[i]) return;
    if (kept[i]->size() + bytes.size() > limits.max_output_bytes) {
      overflowed[i] = true;
      control.request_stop();
      return;
    }
    kept[i]->insert(kept[i]->end(), bytes.begin(), bytes.end());
  };
  child_pump::Limits pump_limits;
  pump_limits.deadline = deadline_after(Clock::now(), limits.timeout);
  pump_limits.stop_grace = limits.stop_grace;
  pump_limits.output_linger = limits.output_linger;
  auto pumped = child_pump::pump(child, pump_limits, sink, &control, label);
  // As the pump ends a group whose descendant holds the pipes: right after the leader's reap its id
  // names this group while a member is left, and none otherwise.
  if (limits.end_group_on_exit) ::kill(-child.pid, SIGKILL);
  if (!pumped) return std::unexpected(pumped.error());

  const char* names[2] = {"stdout", "stderr"};
  for (int i = 0; i < 2; ++i) {
    if (pumped->read_error[i]) return std::unexpected(CommandOutputError::read(label, names[i], *pumped->read_error[i]));
    if (overflowed[i])
      return std::unexpected(CommandOutputError::read(
          label, names[i], "more than " + std::to_string(limits.max_output_bytes) + " bytes"));
  }
  // The stop ends every child's group: an unsuccessful end seen once it has begun is its doing.
  if (!pumped->status.success() && !stop_gate::check_open())
    return std::unexpected(CommandOutputError::ended_by_the_stop(label, pumped->status));
  // A cancellation that came after the leader's exit, while its output was still being read, gives
  // up the rest of that output: the answer is cut short whatever the status says.
  if ((!pumped->status.success() || pumped->stopped) && cancellation::current_cancelled())
    return std::unexpected(CommandOutputError::cancelled(label, pumped->status));
  outcome.status = pumped->status;
  outcome.timed_out = pumped->timed_out;
  outcome.pipes_held = pumped->pipes_held;
  return outcome;
}

RunResult<CommandOutput> command_output_with_timeout(child_process::Command command, std::chrono::nanoseconds timeout,
                                                     const std::string& label) {
  RunLimits limits;
  limits.timeout = timeout;
  // Only the answer is wanted: what the child left running (Claude Code's file index of its folder)
  // ends with it instead of outliving the call.
  limits.end_group_on_exit = true;
  auto outcome = run(std::move(command), limits, label);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->timed_out) return std::unexpected(CommandOutputError::timed_out(label, timeout, trimmed_text(outcome->stderr_bytes)));
  return CommandOutput{outcome->status, std::move(outcome->stdout_bytes), std::move(outcome->stderr_bytes)};
}

}  // namespace process_runner
