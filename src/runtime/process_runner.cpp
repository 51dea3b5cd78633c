/*
 * Runs a child under a deadline while two threads drain its output pipes, so that a full pipe
 * cannot stall it. The main loop polls for the leader's exit and stops the whole group when time
 * is up; the readers' results are then collected under a second bound. One eventfd shared by both
 * readers tells them to give up. It has to be signalled before a reader with an open pipe is
 * destroyed, because the destructor joins its thread.
 */
#include "runtime/process_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <thread>

#include "common/os_error.h"
#include "common/utf8.h"

namespace process_runner {

using child_process::Child;
using child_process::ExitStatus;
using child_process::UniqueFd;
using Clock = std::chrono::steady_clock;

// These makers fill the struct by position: kind, label, stream, error, timeout, stderr_text.
// Swapping two string members in the declaration would still compile and put texts in the wrong
// place.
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

std::string CommandOutputError::message() const {
  switch (kind) {
    case Kind::Spawn:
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
      // Whole milliseconds, rounded down: 10 s is 10,000,000,000 ns and prints as 10000ms, while
      // 999,999 ns prints as 0ms. A negative timeout also prints as 0ms.
      long long ms = timeout.count() > 0 ? timeout.count() / 1'000'000 : 0;
      return label + " timed out after " + std::to_string(ms) + "ms. stderr=" + stderr_text;
    }
  }
  return label;
}

namespace {

// Signal 0 delivers nothing and only tests for a target. A leader that has exited but is not yet
// reaped still counts as a member.
bool group_has_members(pid_t group) { return ::kill(-group, 0) == 0; }

// Waits one poll interval, or less when the child exits first (its pidfd becomes readable), so a
// quick child is collected at once. Without a pidfd (old kernels) it simply sleeps.
void wait_one_interval(const UniqueFd& pidfd) {
  if (pidfd) {
    pollfd fd{pidfd.get(), POLLIN, 0};
    // A poll that times out has already used up the interval; only a failed one, such as an
    // interrupted call, goes on to the sleep.
    if (::poll(&fd, 1, static_cast<int>(kPollInterval.count())) >= 0) return;
  }
  std::this_thread::sleep_for(kPollInterval);
}

// What one pipe reader ends with.
struct ReadOutcome {
  std::vector<unsigned char> bytes;
  std::optional<std::string> error;  // the read failed; bytes are dropped
  bool panicked = false;             // the reader ended abnormally
};

// Reads one pipe to its end on a thread of its own. The reader stops early, keeping what it read,
// when the shared cancel descriptor becomes readable. It closes its pipe before it ends.
class PipeReader {
 public:
  PipeReader(UniqueFd pipe, int cancel_fd) {
    std::promise<ReadOutcome> promise;
    // The future is taken before the promise moves into the thread, after which this object can no
    // longer reach it.
    outcome_ = promise.get_future();
    thread_ = std::thread([pipe = std::move(pipe), cancel_fd, promise = std::move(promise)]() mutable {
      try {
        promise.set_value(read_all(std::move(pipe), cancel_fd));
      } catch (...) {
        ReadOutcome abnormal;
        abnormal.panicked = true;
        promise.set_value(std::move(abnormal));
      }
    });
  }
  // The join lasts until the pipe ends or the cancel descriptor is signalled, so dropping an
  // unfinished reader without cancelling can block for as long as some process holds the pipe
  // open.
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }

  bool finished_by(Clock::time_point deadline) const {
    return outcome_.wait_until(deadline) == std::future_status::ready;
  }
  // May be called once: get() leaves the future without a result. It blocks until the thread has
  // delivered.
  ReadOutcome take() {
    ReadOutcome outcome = outcome_.get();
    thread_.join();
    return outcome;
  }

 private:
  static ReadOutcome read_all(UniqueFd pipe, int cancel_fd) {
    ReadOutcome out;
    unsigned char buf[16384];
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        out.error = common::last_os_error_text();
        break;
      }
      if (fds[1].revents) break;  // given up on: keep what arrived
      // Every event on the pipe leads to the read, not just POLLIN: a hang-up without data has to
      // reach it to yield the 0 that ends the loop.
      if (!fds[0].revents) continue;
      ssize_t n = ::read(pipe.get(), buf, sizeof buf);
      if (n > 0) {
        out.bytes.insert(out.bytes.end(), buf, buf + n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR && errno != EAGAIN) {
        out.error = common::last_os_error_text();
        break;
      }
    }
    if (out.error) out.bytes.clear();
    return out;
  }

  std::future<ReadOutcome> outcome_;
  std::thread thread_;
};

// Cancels both readers and waits for them; used on every early return once they run.
void abandon(std::optional<PipeReader>& a, std::optional<PipeReader>& b, int cancel_fd) {
  // An eventfd takes an eight-byte count. No reader ever reads it back, so this single write keeps
  // the descriptor readable for both of them.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(cancel_fd, &one, sizeof one);
  a.reset();
  b.reset();
}

std::optional<CommandOutputError> reader_failure(const ReadOutcome& outcome, const std::string& label,
                                                 const char* stream) {
  if (outcome.panicked) return CommandOutputError::reader_panicked(label, stream);
  if (outcome.error) return CommandOutputError::read(label, stream, *outcome.error);
  return std::nullopt;
}

std::string trimmed_text(const std::vector<unsigned char>& bytes) {
  std::string decoded = common::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return std::string(common::utf8::trim(decoded));
}

}  // namespace

RunResult<ExitStatus> terminate_command_tree(Child& child, const std::string& label) {
  const pid_t group = child.pid;
  ::kill(-group, SIGTERM);
  const auto grace_deadline = Clock::now() + kStopGrace;
  while (Clock::now() < grace_deadline) {
    if (!child.status) {
      // The leader is reaped as soon as it exits. Left as a zombie it would keep the group probe
      // below true, and even a child that obeyed SIGTERM would cost the full two seconds.
      auto polled = child.try_wait();
      if (!polled) return std::unexpected(CommandOutputError::stop(label, "failed to inspect process leader: " + polled.error()));
    }
    if (group_has_members(group)) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    auto status = child.wait();
    if (!status) return std::unexpected(CommandOutputError::stop(label, "failed to reap process: " + status.error()));
    return *status;
  }
  ::kill(-group, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait has no deadline of its own.
  auto status = child.wait();
  if (!status) return std::unexpected(CommandOutputError::stop(label, "failed to reap process group: " + status.error()));
  return *status;
}

RunResult<CommandOutput> command_output_with_timeout(child_process::Command command, std::chrono::nanoseconds timeout,
                                                     const std::string& label) {
  // Set here whatever the caller chose: the signals go to the negated child pid, which names a
  // group only when the child leads one.
  command.new_process_group()
      .stdout_mode(child_process::Stdio::piped)
      .stderr_mode(child_process::Stdio::piped);
  auto spawned = child_process::spawn(command);
  if (!spawned) return std::unexpected(CommandOutputError::spawn(label, spawned.error()));
  Child child = std::move(*spawned);
  if (!child.stdout_pipe) return std::unexpected(CommandOutputError::missing_pipe(label, "stdout"));
  if (!child.stderr_pipe) {
    child.stdout_pipe.reset();
    return std::unexpected(CommandOutputError::missing_pipe(label, "stderr"));
  }

  // Declared before the readers so that it is destroyed after them: their threads poll this
  // descriptor by number and do not own it.
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  std::optional<PipeReader> out_reader, err_reader;
  try {
    // A failed eventfd takes the same way out as a thread that cannot be started, reported as a
    // stdout read failure.
    if (!cancel) throw std::system_error(errno, std::generic_category());
    out_reader.emplace(std::move(child.stdout_pipe), cancel.get());
    err_reader.emplace(std::move(child.stderr_pipe), cancel.get());
  } catch (const std::system_error& e) {
    // No reader means no output: stop the child rather than leave it writing into a full pipe.
    const char* stream = out_reader ? "stderr" : "stdout";
    // Without the descriptor neither reader was started, so there is nothing to cancel.
    if (cancel) abandon(out_reader, err_reader, cancel.get());
    (void)terminate_command_tree(child, label);
    return std::unexpected(CommandOutputError::read(label, stream, common::os_error_text(e.code().value())));
  }

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  const auto start = Clock::now();
  const auto zero = std::chrono::nanoseconds::zero();
  const auto deadline = start + std::max(timeout, zero);
  ExitStatus status;
  bool timed_out = false;
  while (true) {
    // The exit is checked before the clock, so a child found finished is accepted even when the
    // deadline has just passed. With a timeout of zero or less it gets this one check and is then
    // stopped.
    auto polled = child.try_wait();
    if (!polled) {
      (void)terminate_command_tree(child, label);
      abandon(out_reader, err_reader, cancel.get());
      return std::unexpected(CommandOutputError::wait(label, polled.error()));
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (Clock::now() - start < timeout) {
      wait_one_interval(pidfd);
      continue;
    }
    auto stopped = terminate_command_tree(child, label);
    if (!stopped) {
      abandon(out_reader, err_reader, cancel.get());
      return std::unexpected(stopped.error());
    }
    status = *stopped;
    // The result is not returned yet: the readers are collected first, so that the error can carry
    // what the child wrote to standard error.
    timed_out = true;
    break;
  }

  // A descendant may still hold a pipe after the leader is gone. Wait for it no longer than the
  // rest of the deadline plus the grace period, then kill what is left of the group and give up.
  const auto collect_bound = std::max(deadline, Clock::now()) + kStopGrace;
  // The bound is one point in time shared by both readers. With a timeout of 10 s and a leader
  // gone after 3 s it lies at 12 s; if stopping the group lasted until 11 s, it lies at 13 s.
  bool overran = !out_reader->finished_by(collect_bound) || !err_reader->finished_by(collect_bound);
  if (overran) {
    ::kill(-child.pid, SIGKILL);
    // Killing the group is not enough: a descendant that moved to another group survives and may
    // hold the pipe open, so the readers are cancelled too. Otherwise take() could block without
    // limit.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(cancel.get(), &one, sizeof one);
  }
  ReadOutcome out = out_reader->take();
  ReadOutcome err = err_reader->take();
  // An overrun comes first, even if the leader exited with success, because the output may be cut
  // short. Reader failures come next, ahead of the plain timeout.
  if (overran) return std::unexpected(CommandOutputError::timed_out(label, timeout, trimmed_text(err.bytes)));
  if (auto failure = reader_failure(out, label, "stdout")) return std::unexpected(*failure);
  if (auto failure = reader_failure(err, label, "stderr")) return std::unexpected(*failure);
  if (timed_out) return std::unexpected(CommandOutputError::timed_out(label, timeout, trimmed_text(err.bytes)));
  // A non-zero exit is no error at this level; the caller judges the status.
  return CommandOutput{status, std::move(out.bytes), std::move(err.bytes)};
}

}  // namespace process_runner
