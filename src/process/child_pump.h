// The loop under both ways of running a child (process_runner to completion, process_stream line by
// line): one thread watches the child's exit (through its pidfd, or by polling every 25 ms where
// pidfds are missing), reads its standard output and standard error as they arrive, feeds its
// standard input, and stops its whole process group on a deadline or on request. No reader threads:
// everything happens on the thread that calls pump().
//
// The child must lead its own process group (group id = its process id).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "process/child_groups.h"
#include "process/child_process.h"
#include "process/stdin_error.h"
#include "process/process_runner.h"

namespace child_pump {

using Clock = std::chrono::steady_clock;

// The stop procedure of one process group (child_groups::GroupStopping), one probe at a time:
// SIGTERM to the group at construction; each probe reaps the leader when it has exited and answers
// its status once the group is no longer alive; when the grace has run out the group gets SIGKILL
// and the leader is reaped (blocking). Errors are the procedure's texts: "failed to inspect process leader: {}",
// "failed to reap process: {}", "failed to reap process group: {}".
class GroupStop {
 public:
  GroupStop(child_process::Child& child, std::chrono::milliseconds grace);

  // The leader's status once the stop is over; none while members remain within the grace.
  Result<std::optional<child_process::ExitStatus>> probe();
  Clock::time_point grace_end() const { return stopping_.grace_end(); }

 private:
  child_process::Child& child_;
  child_groups::GroupStopping stopping_;
};

enum class Stream { out = 0, err = 1 };

struct Limits {
  // When the group is stopped (SIGTERM, grace, SIGKILL); none for a child without a deadline.
  Clock::time_point deadline = Clock::time_point::max();
  // How long the group may take to go after SIGTERM before SIGKILL.
  std::chrono::milliseconds stop_grace = process_runner::kStopGrace;
  // How long after the leader's own exit a descendant holding an output pipe open may delay the end
  // (never past the deadline plus the stop grace), by the clock, whether or not reading is held
  // meanwhile (Control::hold_output); but the end never comes before what the pipes held when the
  // exit was seen (the leader's last output) has been read. Then the pipes are given up and what is
  // left of the group is killed, unless read_held_output_to_end.
  std::chrono::milliseconds output_linger = process_runner::kOutputLinger;
  // When the linger is over with an output pipe still open, the pump kills nothing and returns
  // (output_left_open): the pipes still open go back into the child, and its leader is left
  // unreaped, so its group stays among this process's group-leading children (child_groups.h) and
  // the shutdown still ends it. The caller reads on (held_output.h). Until then the leader is not
  // reaped either.
  bool read_held_output_to_end = false;
  // False ignores pidfds and polls every 25 ms, as on kernels without them.
  bool watch_exit_with_pidfd = true;
};

// Requests from other threads to a running pump: bytes for the child's standard input, closing it,
// and stopping the group. Every call wakes the pump.
class Control {
 public:
  explicit Control(std::string label);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Queues bytes for standard input. Fails when standard input is closed (by close_stdin, by the
  // child, or because the child has ended), after a failed write (with its text), or when more than
  // kMaxPendingStdin bytes would wait.
  // Texts: "Failed to write to {label} stdin: {os error}", "{label} stdin is closed",
  // "{label} stdin buffer is full".
  Status write_stdin(std::string bytes);
  // Writes one line that is answered for, so that the answer is true: ok once the child's pipe has
  // taken the whole line, an error within `wait` otherwise, and then the child never gets the line
  // whole. `line` ends in its one line feed, and its text is valid only whole (a JSON object is).
  // The line goes as whole_line.h says; where it would take what waits past kMaxPendingStdin it
  // first waits for room as write_stdin_when_room does, within the same bound. Fails when standard
  // input is closed or closes meanwhile, or a write fails (StdinError tells which), and with
  // timed_out when the pipe has not taken the line in time: a line not begun is then withdrawn
  // (which wakes writers waiting for room), and a line begun, which only one longer than any pipe
  // can be made may be, is cut short, so the child reads a line it refuses. The lines after it go
  // as soon as the child reads again. Blocks: not on an io worker.
  LineWritten write_line_within(std::string line, std::chrono::milliseconds wait);
  // Queues bytes as write_stdin does, but where they would take what waits past kMaxPendingStdin it
  // first waits, with no time limit, for the child's pipe to take enough of the bytes ahead; bytes
  // larger than that bound wait until nothing else does and then go alone. So a writer of a long
  // message waits for a slow reader instead of failing, and what waits stays within the bound or
  // one message. Fails with write_stdin's texts except the full buffer's, also when standard input
  // closes meanwhile (the child ended or was stopped). Blocks: not on an io worker.
  Status write_stdin_when_room(std::string bytes);
  // Closes standard input once the queued bytes are written.
  void close_stdin();
  // Stops the group (SIGTERM, grace, SIGKILL) as soon as the pump sees it.
  void request_stop();
  // While held, the pump reads no output, so the child blocks on its full pipes instead of the
  // application queueing what it writes. The output linger runs on meanwhile (Limits). A stop
  // request ends the hold.
  void hold_output(bool held);
  // Whether a stop has been requested.
  bool stop_requested();

  static constexpr size_t kMaxPendingStdin = 16u << 20;

 private:
  friend class Pump;
  void wake();

  // One queued write; the pump writes the front one and counts its bytes written.
  struct StdinWrite {
    std::string bytes;
    size_t written = 0;
    bool whole_line = false;  // a line answered for (write_line_within): it goes as whole_line.h says
    bool in_pieces = false;   // such a line too long for the pipe, going in pieces
  };
  // Queues a write, first waiting for room until room_until: the clock's start for no wait
  // (write_stdin), its end for as long as it takes (write_stdin_when_room). Fails with
  // write_stdin's errors, the full buffer only when it did not wait, and with the time-out when
  // the room did not come in time.
  std::expected<std::shared_ptr<StdinWrite>, StdinError> queue_stdin(
      std::string bytes, Clock::time_point room_until = Clock::time_point::min(), bool whole_line = false);
  StdinError stdin_error(StdinError::Kind kind, std::string os_error = {}) const;

  const std::string label_;
  int wake_fd_ = -1;  // closed once the pump has ended: nothing is left to wake
  std::mutex mutex_;
  std::condition_variable stdin_progress_;  // a write went further, or standard input closed
  std::deque<std::shared_ptr<StdinWrite>> pending_;
  size_t pending_bytes_ = 0;  // not yet written
  bool close_requested_ = false;
  bool stop_requested_ = false;
  bool output_held_ = false;
  std::optional<StdinError> stdin_closed_;  // why writes are refused from now on
};

// What one pump ended with.
struct Outcome {
  child_process::ExitStatus status;
  bool timed_out = false;       // the deadline passed and the group was stopped
  bool stopped = false;         // stopped on request
  // Output pipes were still open after the linger: the group was killed, or (read_held_output_to_end)
  // they were left open for the caller.
  bool pipes_held = false;
  // With read_held_output_to_end: the pipes still open are back in the child (stdout_pipe,
  // stderr_pipe) and its exited leader is unreaped; status is its status.
  bool output_left_open = false;
  std::optional<std::string> read_error[2];  // a failed read of standard output / standard error
};

// Called with every chunk read, in order per stream, and once with an empty chunk when that stream
// has reached its end (end of file, or a failed read); a stream given up on gets no end.
using ByteSink = std::function<void(Stream, std::string_view)>;

// Called once, on the pump's thread, when the pump first sees that the leader has exited (on its
// own or stopped), before anything more is handed to the sink: how many bytes of standard output
// and standard error the sink gets next that were written before the exit was seen (0 for a stream
// that has ended): what the pipes then held, and a chunk read since the last look at the leader,
// which is seen again after every read. So the leader's last output is among them, and nothing the
// sink got before this call was written after the exit, however late the pump looks; what is read
// beyond them was written after it, by what the leader left behind.
using ExitSeen = std::function<void(const std::array<size_t, 2>& unread)>;

// Reads what the pipe holds now (one read) into sink. At the stream's end, or on a failed read
// (its text goes to read_error), hands sink the end and closes the pipe. False when sink threw.
bool read_chunk(child_process::UniqueFd& pipe, Stream stream, const ByteSink& sink,
                std::optional<std::string>& read_error);

// Runs the child until it has been reaped and its output pipes are closed (or given up on), handing
// what it writes to sink. Takes over the child's pipe ends and closes them before it returns, and
// reaps the leader, except for output left open (Limits::read_held_output_to_end). control may be
// null. Fails with a Wait error when the child cannot be polled (its group is stopped first), with
// a Stop error when the stop procedure fails, and with ReaderPanicked when sink throws (the group
// is killed).
process_runner::RunResult<Outcome> pump(child_process::Child& child, const Limits& limits, const ByteSink& sink,
                                        Control* control, const std::string& label, const ExitSeen& exit_seen = {});

}  // namespace child_pump
