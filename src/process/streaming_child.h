// A long-lived child (an agent adapter, an app-server, a terminal) whose output arrives line by
// line on an executor of the caller's choosing, and whose standard input takes writes at any time.
//
// The child leads its own process group; its three standard streams are pipes. One watcher thread
// per child reads both output pipes, feeds standard input and notices the exit through the child's
// pidfd (polling every 25 ms where pidfds are missing); it never runs a handler itself. Handlers
// run through the posting function one at a time and in order: every line of standard output and
// standard error in the order they were read, then on_exit last, once (but see
// read_held_output_to_end below). A stream's last line without a line feed is delivered when that
// stream ends, whatever the other stream does. This holds on a multi-threaded executor too; a
// handler may call any member of the handle, the destructor included. A handler that throws loses
// only that call.
//
// Output waiting for its handlers is bounded: while more than max_queued_output_bytes of lines
// wait, the watcher stops reading, so a child that writes faster than its handlers take the lines
// blocks on its full pipe instead of filling the application's memory; reading resumes once half
// of that has been handled.
//
// Once the leader has exited, a descendant that keeps an output pipe open delays on_exit no longer
// than the output linger, by the clock, also while reading is held (though never before what the
// leader wrote before its exit has been read and delivered); then the pipes are given up and what
// is left of the group is killed. With read_held_output_to_end nothing is killed: on_exit comes
// after the linger, and the lines the descendants write later follow it until the pipes close,
// read by the process's one reader of held output (held_output.h), which the shutdown lets go of
// without waiting; releasing the handle then leaves the descendants running (the shutdown ends
// their group, child_groups.h). What is read after the leader's exit, before on_exit and after it,
// is bounded by the owner's budget for it, past which it is read and dropped. stop() ends the
// whole group: SIGTERM, up to the stop grace, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "process/child_process.h"
#include "process/line_splitter.h"
#include "process/output_lines.h"
#include "process/process_runner.h"
#include "process/stdin_error.h"

namespace process_stream {

// Runs a task on the caller's executor.
using Post = std::function<void(std::function<void()>)>;

// The posting function of a Boost.Asio executor (an io_context's, a strand's).
template <class Executor>
Post post_on(const Executor& executor) {
  return [executor](std::function<void()> task) { boost::asio::post(executor, std::move(task)); };
}

// How many bytes of read lines may wait for their handlers before reading stops.
inline constexpr size_t kMaxQueuedOutputBytes = size_t{4} << 20;

struct StreamOptions {
  LineLimits lines;  // for standard output, and for standard error unless stderr_lines is set
  std::optional<LineLimits> stderr_lines;
  std::chrono::milliseconds stop_grace = process_runner::kStopGrace;
  std::chrono::milliseconds output_linger = process_runner::kOutputLinger;
  bool watch_exit_with_pidfd = true;  // false polls for the exit, as on kernels without pidfds
  size_t max_queued_output_bytes = kMaxQueuedOutputBytes;
  // Descendants that hold an output pipe past the linger run on and are read to the end of their
  // output, after on_exit (held_output.h).
  bool read_held_output_to_end = false;
  // Of the output read after the leader's exit (before on_exit and after it), the lines are
  // delivered while what they cost together (output_after_exit_line_cost, by default their bytes)
  // stays within output_after_exit_budget; from the first line past it on, the output is read and
  // dropped (on_output_after_exit_dropped), and a line begun past it is dropped as it arrives,
  // never held whole. So a process that writes for as long as the application runs costs its
  // owner a bounded amount, and no handler call once the budget is spent. The lines the pipes held
  // when the exit was seen (the leader's last output) count towards the budget and are delivered
  // past it, while all delivered after the exit stays within the budget plus their bytes
  // (output_lines.h): the leader's own lines come whole unless what they cost beyond their bytes
  // passes the budget, and what a process it left behind wrote before the exit was seen, however
  // late that was, adds no more than that.
  size_t output_after_exit_budget = SIZE_MAX;
  LineCost output_after_exit_line_cost;
};

// How the child ended.
struct StreamExit {
  child_process::ExitStatus status;
  bool stopped = false;     // ended by stop() or the handle going away
  // A descendant held an output pipe past the linger: it was killed, or, with
  // read_held_output_to_end, it runs on and its lines follow on_exit.
  bool pipes_held = false;
};

// Most standard output lines one on_stdout_lines call takes.
inline constexpr size_t kMaxLinesPerBatch = 256;

struct StreamHandlers {
  std::function<void(std::string line)> on_stdout_line;
  std::function<void(std::string line)> on_stderr_line;
  // Last of all. Fails with the process module's "Failed while waiting for {label}: {}" or
  // "Failed to stop {label}: {}" when the child could not be watched or stopped.
  std::function<void(Result<StreamExit>)> on_exit;
  // When set, takes the place of on_stdout_line: each call gets the standard output lines read
  // and not yet handled, in order (at least one, at most kMaxLinesPerBatch, never reaching past a
  // standard error line). A handler that commits per call thus pays once for a burst of lines.
  std::function<void(std::vector<std::string> lines)> on_stdout_lines;
  // Once the output read after the leader's exit has ended (its writers closed it, a stop ended it,
  // or the pipes were given up after the linger), after its last line: how many of its bytes were
  // read and dropped past StreamOptions::output_after_exit_budget; not called when none was. Before
  // on_exit when that output ended within the linger, after it otherwise. Output the shutdown lets
  // go of gets no call (held_output.h).
  std::function<void(size_t dropped_bytes)> on_output_after_exit_dropped;
};

class StreamingChild {
 public:
  // Starts the command (consumed). Fails with "Failed to run {label}: {os error}"; then no handler
  // ever runs.
  static Result<std::unique_ptr<StreamingChild>> start(child_process::Command command, std::string label,
                                                       StreamOptions options, Post post, StreamHandlers handlers);

  // Stops the child as stop() does (unless it has ended) and waits for the watcher. Lines and the
  // exit already read are still delivered afterwards, so the handlers must stay valid until
  // on_exit has run. Once on_exit has been given while held output is read to its end, it stops
  // nothing: that output is read on, and the handlers must stay valid until it has ended or the
  // shutdown has let go of it (held_output::let_go_all).
  ~StreamingChild();
  StreamingChild(const StreamingChild&) = delete;
  StreamingChild& operator=(const StreamingChild&) = delete;

  pid_t pid() const { return pid_; }

  // Queues bytes for the child's standard input; never blocks. Fails with "{label} stdin is closed"
  // once it is closed or the child has ended, "Failed to write to {label} stdin: {os error}" after
  // the child stopped reading, "{label} stdin buffer is full" beyond 16 MiB waiting.
  Status write_stdin(std::string bytes);
  // Writes one line that is answered for (one line feed, at its end; text valid only whole, as a
  // JSON object is), answering within `wait`: once the child's pipe has taken it whole, or with
  // why not, and then the child never gets it whole (child_pump.h). Blocks: not on an io worker.
  child_pump::LineWritten write_line_within(std::string line, std::chrono::milliseconds wait);
  // Queues bytes, first waiting (without a time limit) where they would pass the 16 MiB bound, so
  // a long message waits for the child instead of failing (child_pump.h). Blocks: not on an io
  // worker.
  Status write_stdin_when_room(std::string bytes);
  // Closes standard input once the queued bytes are written (the child then reads end of file).
  void close_stdin();

  // Starts stopping the group and returns at once; after on_exit, ends held output still read
  // (held_output::Reading::stop).
  void request_stop();
  // Stops the group and blocks until it is gone; answers how the child ended (also when it had
  // ended already). Blocks for up to the stop grace: not on an io worker.
  Result<StreamExit> stop();
  // Blocks until the child has ended (on its own or stopped) and its output is read.
  Result<StreamExit> wait();
  // Whether the child has ended and its output is read, or given up on, or left to be read after
  // on_exit (what wait() would answer at once); true before on_exit runs.
  bool has_ended() const;

  struct State;

 private:
  StreamingChild(pid_t pid, std::shared_ptr<State> state);

  pid_t pid_;
  std::shared_ptr<State> state_;
};

}  // namespace process_stream
