#include "process/child_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/os_error.h"
#include "process/whole_line.h"

namespace child_pump {

using child_process::Child;
using child_process::ExitStatus;
using child_process::UniqueFd;
using process_runner::CommandOutputError;

namespace {

// a + d without overflowing past the clock's end.
Clock::time_point saturating_add(Clock::time_point a, Clock::duration d) {
  if (a == Clock::time_point::max() || d > Clock::time_point::max() - a) return Clock::time_point::max();
  return a + d;
}

// Milliseconds poll() may wait until next: rounded up so the loop never spins short of it; -1 for none.
int poll_timeout(Clock::time_point now, Clock::time_point next) {
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// How often a line waiting for the child's pipe to empty (or to be grown for it) looks again: a
// pipe tells its writer when it has room, not when it is empty.
constexpr auto kDrainRecheck = std::chrono::milliseconds(10);

const char* stream_name(Stream stream) { return stream == Stream::out ? "stdout" : "stderr"; }

// The child's status once it has exited, leaving it unreaped; none while it runs.
Result<std::optional<ExitStatus>> exit_without_reaping(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(common::last_os_error_text());
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  // The wait status waitpid() would give.
  const int raw = info.si_code == CLD_EXITED
                      ? W_EXITCODE(info.si_status, 0)
                      : W_EXITCODE(0, info.si_status) | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
  return std::optional<ExitStatus>(ExitStatus(raw));
}

// SIGPIPE blocked on this thread while it writes a child's standard input, so a child that stopped
// reading makes write() fail with EPIPE instead of ending the application.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  ~SigpipeBlocked() {
    // A SIGPIPE raised by our own writes is taken before the old mask returns.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
};

}  // namespace

GroupStop::GroupStop(Child& child, std::chrono::milliseconds grace)
    : child_(child), stopping_({child.pid}, child_groups::StopPlan{.grace = grace}) {}

Result<std::optional<ExitStatus>> GroupStop::probe() {
  if (Clock::now() >= grace_end()) {
    stopping_.kill_rest();
    auto status = child_.wait();
    if (!status) return fail("failed to reap process group: " + status.error());
    return std::optional<ExitStatus>(*status);
  }
  if (!child_.status) {
    auto polled = child_.try_wait();
    if (!polled) return fail("failed to inspect process leader: " + polled.error());
  }
  if (child_groups::group_alive(child_.pid)) return std::optional<ExitStatus>();
  auto status = child_.wait();
  if (!status) return fail("failed to reap process: " + status.error());
  return std::optional<ExitStatus>(*status);
}

Control::Control(std::string label)
    : label_(std::move(label)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Control::~Control() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Control::wake() {
  std::lock_guard lock(mutex_);
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
}

StdinError Control::stdin_error(StdinError::Kind kind, std::string os_error) const {
  using Kind = StdinError::Kind;
  std::string text;
  switch (kind) {
    case Kind::timed_out: text = "Timed out writing to " + label_ + " stdin"; break;
    case Kind::closed: text = label_ + " stdin is closed"; break;
    case Kind::failed: text = "Failed to write to " + label_ + " stdin: " + os_error; break;
    case Kind::full: text = label_ + " stdin buffer is full"; break;
  }
  return StdinError{kind, std::move(text), std::move(os_error)};
}

std::expected<std::shared_ptr<Control::StdinWrite>, StdinError> Control::queue_stdin(std::string bytes,
                                                                                    Clock::time_point room_until,
                                                                                    bool whole_line) {
  using Kind = StdinError::Kind;
  auto write = std::make_shared<StdinWrite>();
  {
    std::unique_lock lock(mutex_);
    const bool waits_for_room = room_until != Clock::time_point::min();
    // A write longer than the bound goes once nothing else waits.
    auto has_room = [&] { return pending_.empty() || pending_bytes_ + bytes.size() <= kMaxPendingStdin; };
    if (waits_for_room) {
      auto can_go = [&] { return stdin_closed_ || close_requested_ || has_room(); };
      if (room_until == Clock::time_point::max()) stdin_progress_.wait(lock, can_go);
      else if (!stdin_progress_.wait_until(lock, room_until, can_go)) return std::unexpected(stdin_error(Kind::timed_out));
    }
    if (stdin_closed_) return std::unexpected(*stdin_closed_);
    if (close_requested_) return std::unexpected(stdin_error(Kind::closed));
    if (!waits_for_room && pending_bytes_ + bytes.size() > kMaxPendingStdin) return std::unexpected(stdin_error(Kind::full));
    pending_bytes_ += bytes.size();
    write->bytes = std::move(bytes);
    write->whole_line = whole_line;
    pending_.push_back(write);
  }
  wake();
  return write;
}

Status Control::write_stdin(std::string bytes) {
  auto queued = queue_stdin(std::move(bytes));
  if (!queued) return fail(std::move(queued.error().text));
  return {};
}

Status Control::write_stdin_when_room(std::string bytes) {
  auto queued = queue_stdin(std::move(bytes), Clock::time_point::max());
  if (!queued) return fail(std::move(queued.error().text));
  return {};
}

LineWritten Control::write_line_within(std::string line, std::chrono::milliseconds wait) {
  const Clock::time_point deadline = saturating_add(Clock::now(), wait);
  auto queued = queue_stdin(std::move(line), deadline, /*whole_line=*/true);
  if (!queued) return std::unexpected(std::move(queued.error()));
  const std::shared_ptr<StdinWrite> write = std::move(*queued);
  {
    std::unique_lock lock(mutex_);
    auto done = [&] { return write->written == write->bytes.size() || stdin_closed_.has_value(); };
    if (stdin_progress_.wait_until(lock, deadline, done)) {
      if (write->written == write->bytes.size()) return {};
      return std::unexpected(*stdin_closed_);
    }
    if (write->written == 0) {
      std::erase(pending_, write);
      pending_bytes_ -= write->bytes.size();
    } else {
      // Begun in pieces: the child holds a beginning of the line and gets its end no more.
      pending_bytes_ -= write->bytes.size() - write->written;
      write->bytes = whole_line::kCutEnd;
      write->written = 0;
      write->whole_line = write->in_pieces = false;
      pending_bytes_ += write->bytes.size();
    }
    // The room it took is free again for a writer waiting for it.
    stdin_progress_.notify_all();
  }
  wake();  // the pump goes on with what now comes first
  return std::unexpected(stdin_error(StdinError::Kind::timed_out));
}

void Control::close_stdin() {
  {
    std::lock_guard lock(mutex_);
    close_requested_ = true;
  }
  wake();
}

void Control::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  wake();
}

void Control::hold_output(bool held) {
  {
    std::lock_guard lock(mutex_);
    if (output_held_ == held) return;
    output_held_ = held;
  }
  wake();
}

bool Control::stop_requested() {
  std::lock_guard lock(mutex_);
  return stop_requested_;
}

bool read_chunk(UniqueFd& pipe, Stream stream, const ByteSink& sink, std::optional<std::string>& read_error) {
  char buffer[65536];
  ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) read_error = common::last_os_error_text();
  if (n <= 0) pipe.reset();
  try {
    sink(stream, n > 0 ? std::string_view(buffer, static_cast<size_t>(n)) : std::string_view());
  } catch (...) {
    return false;
  }
  return true;
}

// One run of the loop described in the header.
class Pump {
 public:
  Pump(Child& child, const Limits& limits, const ByteSink& sink, Control* control, const std::string& label,
       const ExitSeen& exit_seen)
      : child_(child), limits_(limits), sink_(sink), control_(control), label_(label), exit_seen_(exit_seen) {
    pipes_[0] = std::move(child.stdout_pipe);
    pipes_[1] = std::move(child.stderr_pipe);
    stdin_ = std::move(child.stdin_pipe);
    if (stdin_) ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
    if (limits.watch_exit_with_pidfd) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  }

  ~Pump() {
    if (!control_) return;
    std::lock_guard lock(control_->mutex_);
    if (!control_->stdin_closed_) control_->stdin_closed_ = control_->stdin_error(StdinError::Kind::closed);
    control_->pending_.clear();
    control_->pending_bytes_ = 0;
    control_->stdin_progress_.notify_all();
    if (control_->wake_fd_ >= 0) ::close(control_->wake_fd_);
    control_->wake_fd_ = -1;
  }

  process_runner::RunResult<Outcome> run() {
    std::optional<SigpipeBlocked> sigpipe_blocked;
    if (stdin_) sigpipe_blocked.emplace();
    while (true) {
      const auto now = Clock::now();
      const bool stop_requested = take_requests();
      if (!exited_) {
        // Output read to its end keeps the leader unreaped meanwhile (see Limits).
        auto polled = limits_.read_held_output_to_end ? exit_without_reaping(child_.pid) : child_.try_wait();
        if (!polled) {
          (void)process_runner::terminate_command_tree(child_, label_);
          return std::unexpected(CommandOutputError::wait(label_, polled.error()));
        }
        if (*polled) {
          exited_ = **polled;
          if (!stopping_) exited_at_ = now;
          note_exit();
        }
      }
      if (!stopping_ && !exited_ && (now >= limits_.deadline || stop_requested)) {
        (stop_requested ? outcome_.stopped : outcome_.timed_out) = true;
        stopping_.emplace(child_, limits_.stop_grace);
      }
      if (stopping_ && !stop_finished_) {
        auto probed = stopping_->probe();
        if (!probed) return std::unexpected(CommandOutputError::stop(label_, probed.error()));
        if (*probed) {
          stop_finished_ = true;
          note_exit();
          exited_ = **probed;
          exited_at_ = now;
        }
      }
      if (exited_ && (!stopping_ || stop_finished_)) {
        outcome_.status = *exited_;
        if (!pipes_[0] && !pipes_[1]) break;
        if (!collect_end_) {
          collect_end_ = stopping_ ? saturating_add(now, limits_.stop_grace)
                                   : std::min(saturating_add(*exited_at_, limits_.output_linger),
                                              saturating_add(limits_.deadline, limits_.stop_grace));
        }
        // A descendant holds a pipe: give it up and end what is left of the group (also at once
        // when asked to stop), or leave it open to the caller. What the leader wrote before its
        // exit is read first, however long reading is held.
        const bool linger_over = now >= *collect_end_ && !leader_output_unread();
        if (linger_over) {
          if (auto panicked = read_ends_of_drained_pipes()) return reader_panicked(*panicked);
          if (!pipes_[0] && !pipes_[1]) break;
        }
        if ((linger_over && !limits_.read_held_output_to_end) || (stop_requested && !stopping_)) {
          outcome_.pipes_held = true;
          outcome_.stopped = outcome_.stopped || stop_requested;
          ::kill(-child_.pid, SIGKILL);
          break;
        }
        if (linger_over) {
          outcome_.pipes_held = outcome_.output_left_open = true;
          child_.stdout_pipe = std::move(pipes_[0]);
          child_.stderr_pipe = std::move(pipes_[1]);
          return std::move(outcome_);
        }
      }
      if (auto panicked = wait_and_move(now)) return reader_panicked(*panicked);
    }
    // An exited leader left unreaped goes now that its output has ended.
    if (!child_.status)
      if (auto reaped = child_.wait()) outcome_.status = *reaped;
    return std::move(outcome_);
  }

 private:
  // Takes the close and stop requests and whether standard input waits to be written; true when
  // a stop is requested.
  bool take_requests() {
    if (!control_) return false;
    std::lock_guard lock(control_->mutex_);
    stdin_waiting_ = !control_->pending_.empty();
    close_stdin_requested_ = control_->close_requested_;
    // A stop reads again: what the child writes while it goes is wanted, and whoever stops it may
    // no longer be taking output.
    output_held_ = control_->output_held_ && !control_->stop_requested_;
    return control_->stop_requested_;
  }

  // The leader has exited: what its pipes hold now may have been written before, and is read
  // before the linger may end; so may a chunk just read and not yet handed on (read_bytes of
  // read_stream). The exit is seen once.
  void note_exit(Stream read_stream = Stream::out, size_t read_bytes = 0) {
    if (exit_noted_) return;
    exit_noted_ = true;
    for (int i = 0; i < 2; ++i) {
      int unread = 0;
      if (pipes_[i] && ::ioctl(pipes_[i].get(), FIONREAD, &unread) == 0 && unread > 0)
        unread_at_exit_[i] = static_cast<size_t>(unread);
    }
    unread_at_exit_[static_cast<int>(read_stream)] += read_bytes;
    if (exit_seen_) exit_seen_(unread_at_exit_);
  }
  // Whether the leader has exited by now (reaped or not); a failed look says no, and the loop's
  // own look reports it.
  bool leader_exited_now() const {
    if (child_.status) return true;
    auto polled = exit_without_reaping(child_.pid);
    return polled && polled->has_value();
  }
  bool leader_output_unread() const { return unread_at_exit_[0] > 0 || unread_at_exit_[1] > 0; }

  // Closes standard input: on request (no error), or after a write failed with os_error.
  void close_stdin(std::optional<std::string> os_error) {
    stdin_.reset();
    stdin_waiting_ = false;
    if (!control_) return;
    std::lock_guard lock(control_->mutex_);
    close_stdin_locked(std::move(os_error));
  }
  // With the control's lock held.
  void close_stdin_locked(std::optional<std::string> os_error) {
    stdin_.reset();
    stdin_waiting_ = false;
    stdin_draining_ = false;
    if (!control_->stdin_closed_)
      control_->stdin_closed_ = os_error ? control_->stdin_error(StdinError::Kind::failed, std::move(*os_error))
                                         : control_->stdin_error(StdinError::Kind::closed);
    control_->pending_.clear();
    control_->pending_bytes_ = 0;
    control_->stdin_progress_.notify_all();
  }

  // Writes what the child's standard input takes now (the pipe does not block), in queue order;
  // every write wholly taken leaves the queue and wakes whoever waits for it. A line answered for
  // goes as whole_line.h says: it may have to wait for the pipe to empty or be grown
  // (stdin_draining_).
  void feed_stdin() {
    if (!control_) return;
    std::lock_guard lock(control_->mutex_);
    auto& pending = control_->pending_;
    bool progressed = false;
    stdin_draining_ = false;
    while (!pending.empty()) {
      Control::StdinWrite& front = *pending.front();
      size_t length = front.bytes.size() - front.written;
      if (front.whole_line && front.written == 0 && !front.in_pieces) {
        const whole_line::Start start = whole_line::how_to_start(stdin_.get(), front.bytes.size());
        if (start == whole_line::Start::not_yet) {
          stdin_draining_ = true;
          break;
        }
        front.in_pieces = start == whole_line::Start::in_pieces;
      }
      if (front.in_pieces) length = whole_line::next_piece(front.bytes, front.written);
      ssize_t n = ::write(stdin_.get(), front.bytes.data() + front.written, length);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        close_stdin_locked(common::last_os_error_text());
        return;
      }
      // A line the pipe was to take whole and took in part (which it does not do) goes on in pieces.
      if (front.whole_line && static_cast<size_t>(n) < length) front.in_pieces = true;
      front.written += static_cast<size_t>(n);
      control_->pending_bytes_ -= static_cast<size_t>(n);
      progressed = true;
      if (front.written == front.bytes.size()) pending.pop_front();
    }
    stdin_waiting_ = !pending.empty();
    if (progressed) control_->stdin_progress_.notify_all();
  }

  // Waits for the next thing to do (output, room on standard input, the child's exit, a request,
  // the next deadline) and does it. Returns the stream whose sink threw, if one did.
  std::optional<Stream> wait_and_move(Clock::time_point now) {
    if (stdin_ && !stdin_waiting_ && close_stdin_requested_) close_stdin(std::nullopt);

    auto next = Clock::time_point::max();
    const auto interval = saturating_add(now, process_runner::kPollInterval);
    if (!exited_ && !stopping_) next = std::min(next, limits_.deadline);
    if (stopping_ && !stop_finished_) next = std::min({next, interval, stopping_->grace_end()});
    if (!exited_ && !pidfd_) next = std::min(next, interval);
    if (collect_end_ && !leader_output_unread()) next = std::min(next, *collect_end_);
    if (control_ && control_->wake_fd_ < 0) next = std::min(next, interval);
    if (stdin_ && stdin_draining_) next = std::min(next, saturating_add(now, kDrainRecheck));

    pollfd fds[5];
    int count = 0;
    int slot_out[2] = {-1, -1}, slot_in = -1, slot_wake = -1;
    for (int i = 0; i < 2; ++i) {
      if (!pipes_[i] || output_held_) continue;
      slot_out[i] = count;
      fds[count++] = {pipes_[i].get(), POLLIN, 0};
    }
    if (stdin_) {
      slot_in = count;
      fds[count++] = {stdin_.get(), static_cast<short>(stdin_waiting_ && !stdin_draining_ ? POLLOUT : 0), 0};
    }
    if (pidfd_ && !exited_) fds[count++] = {pidfd_.get(), POLLIN, 0};
    if (control_ && control_->wake_fd_ >= 0) {
      slot_wake = count;
      fds[count++] = {control_->wake_fd_, POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(count), poll_timeout(now, next)) < 0) return std::nullopt;

    for (int i = 0; i < 2; ++i) {
      if (slot_out[i] < 0 || fds[slot_out[i]].revents == 0) continue;
      if (!read_once(static_cast<Stream>(i))) return static_cast<Stream>(i);
    }
    if (slot_in >= 0) {
      short revents = fds[slot_in].revents;
      if ((revents & POLLOUT) || stdin_draining_) feed_stdin();
      if (stdin_ && (revents & (POLLERR | POLLHUP))) close_stdin(common::os_error_text(EPIPE));
    }
    if (slot_wake >= 0 && fds[slot_wake].revents) {
      uint64_t count_read;
      [[maybe_unused]] ssize_t ignored = ::read(control_->wake_fd_, &count_read, sizeof count_read);
    }
    return std::nullopt;
  }

  // A pipe that holds nothing and has no writer left is at its end, not held open, though its end
  // may not have been read yet (reading was held, or the linger ended before the next read): its
  // end is read. Returns the stream whose sink threw, if one did.
  std::optional<Stream> read_ends_of_drained_pipes() {
    for (int i = 0; i < 2; ++i) {
      if (!pipes_[i]) continue;
      pollfd fd{pipes_[i].get(), POLLIN, 0};
      if (::poll(&fd, 1, 0) != 1 || !(fd.revents & POLLHUP) || (fd.revents & POLLIN)) continue;
      if (!read_once(static_cast<Stream>(i))) return static_cast<Stream>(i);
    }
    return std::nullopt;
  }

  // A sink threw: the group is killed.
  process_runner::RunResult<Outcome> reader_panicked(Stream stream) {
    ::kill(-child_.pid, SIGKILL);
    (void)child_.wait();
    return std::unexpected(CommandOutputError::reader_panicked(label_, stream_name(stream)));
  }

  // Reads one chunk of a stream into the sink (read_chunk), counting off what the pipe held at the
  // leader's exit. False when the sink threw.
  bool read_once(Stream stream) {
    const int i = static_cast<int>(stream);
    return read_chunk(pipes_[i], stream, counting_sink_, outcome_.read_error[i]);
  }

  Child& child_;
  const Limits& limits_;
  const ByteSink& sink_;
  Control* control_;
  const std::string& label_;
  const ExitSeen& exit_seen_;
  // Every chunk read before the exit was seen is checked against it once it is read: a leader
  // still running then wrote all of it (or its group did) before its exit. A chunk read after the
  // exit may hold what was written later, so the exit is seen first, with the chunk among what the
  // pipes held then. However late the loop's own look comes, nothing written after the exit
  // reaches the sink as written before it.
  const ByteSink counting_sink_ = [this](Stream stream, std::string_view bytes) {
    if (!exit_noted_ && !bytes.empty() && leader_exited_now()) note_exit(stream, bytes.size());
    size_t& unread = unread_at_exit_[static_cast<int>(stream)];
    unread = bytes.empty() ? 0 : unread - std::min(unread, bytes.size());
    sink_(stream, bytes);
  };

  UniqueFd pipes_[2];
  UniqueFd stdin_;
  UniqueFd pidfd_;
  bool stdin_waiting_ = false;  // the control's queue holds bytes to write
  bool stdin_draining_ = false;  // its first is a line that waits for the pipe to empty or grow
  bool close_stdin_requested_ = false;

  std::optional<GroupStop> stopping_;
  bool stop_finished_ = false;
  std::optional<ExitStatus> exited_;  // the leader's status, once it has exited (reaped or not)
  std::optional<Clock::time_point> exited_at_;
  std::optional<Clock::time_point> collect_end_;
  bool output_held_ = false;
  bool exit_noted_ = false;
  // Of what the pipes held when the leader's exit was seen, the bytes not yet read.
  std::array<size_t, 2> unread_at_exit_ = {0, 0};
  Outcome outcome_;
};

process_runner::RunResult<Outcome> pump(Child& child, const Limits& limits, const ByteSink& sink, Control* control,
                                        const std::string& label, const ExitSeen& exit_seen) {
  Pump running(child, limits, sink, control, label, exit_seen);
  return running.run();
}

}  // namespace child_pump
