#include "process/streaming_child.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "process/child_pump.h"
#include "process/held_output.h"

namespace process_stream {

namespace {

// Handlers run at most this many at a time before the delivery job yields the executor.
constexpr int kDeliveriesPerJob = 256;

}  // namespace

struct StreamingChild::State {
  State(std::string label, Post post, StreamHandlers handlers, size_t max_queued_bytes)
      : label(label),
        control(std::move(label)),
        post(std::move(post)),
        handlers(std::move(handlers)),
        max_queued_bytes(max_queued_bytes) {}

  const std::string label;
  child_pump::Control control;
  const Post post;
  const StreamHandlers handlers;
  std::thread watcher;
  // on_exit has been given while held output is still open: the watcher hands it over and ends.
  std::atomic<bool> output_outlives_exit{false};
  std::promise<Result<StreamExit>> ended;
  std::shared_future<Result<StreamExit>> ended_future = ended.get_future().share();

  // A waiting delivery: a task, or a standard output line for on_stdout_lines (task empty), and
  // the bytes of output it holds.
  struct Delivery {
    std::function<void()> task;
    std::string batched_line;
    size_t bytes = 0;
  };

  // Deliveries waiting for the executor; one delivery job at most is posted at a time, so handlers
  // never overlap and keep their order. queued_bytes counts the output they hold, and reading is
  // held while it is above the bound.
  // The hold on output read on after on_exit (held_output.h), once it has been handed over.
  std::mutex mutex;
  std::deque<Delivery> queue;
  bool job_posted = false;
  const size_t max_queued_bytes;
  size_t queued_bytes = 0;
  bool reading_held = false;
  std::shared_ptr<held_output::Reading> held_reading;

  // Under mutex, so that a hold and its release reach the reader in the order they were decided.
  void hold_reading_locked(bool held) {
    reading_held = held;
    if (held_reading) held_reading->hold(held);
    else control.hold_output(held);
  }

  void deliver(const std::shared_ptr<State>& self, Delivery delivery) {
    bool post_job = false;
    {
      std::lock_guard lock(mutex);
      queued_bytes += delivery.bytes;
      queue.push_back(std::move(delivery));
      if (!reading_held && queued_bytes > max_queued_bytes) hold_reading_locked(true);
      if (!job_posted) post_job = job_posted = true;
    }
    if (post_job) post([self] { self->run_deliveries(self); });
  }
  void deliver(const std::shared_ptr<State>& self, std::function<void()> task, size_t bytes = 0) {
    deliver(self, Delivery{std::move(task), {}, bytes});
  }

  // Under mutex: the front task, or one call of on_stdout_lines with the batched lines in front;
  // bytes is what they hold.
  std::function<void()> take_front(size_t& bytes) {
    bytes = 0;
    if (queue.front().task) {
      bytes = queue.front().bytes;
      auto task = std::move(queue.front().task);
      queue.pop_front();
      return task;
    }
    std::vector<std::string> lines;
    while (!queue.empty() && !queue.front().task && lines.size() < kMaxLinesPerBatch) {
      bytes += queue.front().bytes;
      lines.push_back(std::move(queue.front().batched_line));
      queue.pop_front();
    }
    return [this, lines = std::move(lines)]() mutable { handlers.on_stdout_lines(std::move(lines)); };
  }

  // The output of a delivery has been handled; reading resumes once half the bound is left.
  void handled(size_t bytes) {
    std::lock_guard lock(mutex);
    queued_bytes -= bytes;
    if (reading_held && queued_bytes <= max_queued_bytes / 2) hold_reading_locked(false);
  }

  // Hands output still open after on_exit to the process's reader of held output; a stop asked for
  // before (or while) it is handed over ends it there.
  void hand_over_held_output(child_process::Child child, child_pump::ByteSink sink) {
    std::lock_guard lock(mutex);
    held_reading = held_output::adopt(std::move(child), std::move(sink), reading_held);
    if (control.stop_requested()) held_reading->stop();
  }

  void request_stop() {
    control.request_stop();
    std::lock_guard lock(mutex);
    if (held_reading) held_reading->stop();
  }

  void run_deliveries(const std::shared_ptr<State>& self) {
    for (int done = 0; done < kDeliveriesPerJob; ++done) {
      std::function<void()> task;
      size_t bytes = 0;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
          job_posted = false;
          return;
        }
        task = take_front(bytes);
      }
      try {
        task();
      } catch (...) {
        // The handler's own failure; the stream goes on.
      }
      task = nullptr;  // its lines go before reading resumes
      handled(bytes);
    }
    post([self] { self->run_deliveries(self); });
  }
};

namespace {

// The handler a line of a stream goes to, through the deliveries; lines no handler takes go nowhere.
void deliver_line(const std::shared_ptr<StreamingChild::State>& state, OutputStream stream, std::string line) {
  const size_t bytes = line.size();
  if (stream == OutputStream::out && state->handlers.on_stdout_lines) {
    state->deliver(state, StreamingChild::State::Delivery{{}, std::move(line), bytes});
    return;
  }
  const auto& handler = stream == OutputStream::out ? state->handlers.on_stdout_line : state->handlers.on_stderr_line;
  if (!handler) return;
  state->deliver(state, [&handler, line = std::move(line)]() mutable { handler(std::move(line)); }, bytes);
}

// The child's output as lines (output_lines.h) for the deliveries. Lives as long as the output is
// read: on the watcher, then on the reader of held output.
std::shared_ptr<OutputLines> output_lines_for(const std::shared_ptr<StreamingChild::State>& state,
                                              const StreamOptions& options) {
  return std::make_shared<OutputLines>(
      options.lines, options.stderr_lines.value_or(options.lines), options.output_after_exit_budget,
      options.output_after_exit_line_cost,
      [state](OutputStream stream, std::string line) { deliver_line(state, stream, std::move(line)); },
      [state](size_t dropped) {
        if (state->handlers.on_output_after_exit_dropped)
          state->deliver(state, [state, dropped] { state->handlers.on_output_after_exit_dropped(dropped); });
      });
}

// The watcher thread: pumps the child, turns its output into line deliveries and delivers the
// exit last; output still held open after the exit is handed over, to be read after it.
void watch(std::shared_ptr<StreamingChild::State> state, child_process::Child child, StreamOptions options) {
  auto lines = output_lines_for(state, options);
  const child_pump::ByteSink sink = [lines](child_pump::Stream stream, std::string_view bytes) {
    lines->take(static_cast<OutputStream>(stream), bytes);
  };
  const child_pump::ExitSeen exit_seen = [&lines](const std::array<size_t, 2>& unread) { lines->exit_seen(unread); };
  // The end is known before on_exit runs, so a handler that asks has_ended() learns the truth.
  auto deliver_end = [&state](Result<StreamExit> ended) {
    Result<StreamExit> delivered = ended;
    state->ended.set_value(std::move(ended));
    if (state->handlers.on_exit)
      state->deliver(state, [state, delivered] { state->handlers.on_exit(delivered); });
  };

  child_pump::Limits limits;
  limits.stop_grace = options.stop_grace;
  limits.output_linger = options.output_linger;
  limits.watch_exit_with_pidfd = options.watch_exit_with_pidfd;
  limits.read_held_output_to_end = options.read_held_output_to_end;
  auto pumped = child_pump::pump(child, limits, sink, &state->control, state->label, exit_seen);
  if (!pumped) {
    deliver_end(fail(pumped.error().message()));
    return;
  }
  const StreamExit ended{pumped->status, pumped->stopped, pumped->pipes_held};
  if (pumped->output_left_open) {
    // The lines of the held output follow on_exit: it is queued before the reader takes over.
    state->output_outlives_exit = true;
    deliver_end(ended);
    state->hand_over_held_output(std::move(child), sink);
    return;
  }
  lines->finish();
  deliver_end(ended);
}

}  // namespace

StreamingChild::StreamingChild(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}

Result<std::unique_ptr<StreamingChild>> StreamingChild::start(child_process::Command command, std::string label,
                                                              StreamOptions options, Post post,
                                                              StreamHandlers handlers) {
  command.new_process_group()
      .stdin_mode(child_process::Stdio::piped)
      .stdout_mode(child_process::Stdio::piped)
      .stderr_mode(child_process::Stdio::piped);
  auto spawned = child_process::spawn(command);
  if (!spawned) return fail(process_runner::CommandOutputError::spawn(label, spawned.error()).message());
  const pid_t pid = spawned->pid;
  auto state = std::make_shared<State>(label, std::move(post), std::move(handlers), options.max_queued_output_bytes);
  try {
    state->watcher = std::thread(watch, state, std::move(*spawned), std::move(options));
  } catch (const std::system_error& e) {
    // No watcher: nothing would ever read or reap the child, so it goes at once.
    ::kill(-pid, SIGKILL);
    (void)spawned->wait();
    return fail(process_runner::CommandOutputError::spawn(label, e.what()).message());
  }
  return std::unique_ptr<StreamingChild>(new StreamingChild(pid, std::move(state)));
}

StreamingChild::~StreamingChild() {
  // Output read on after on_exit is not stopped: the watcher, which only hands it over, ends soon.
  // Otherwise the stop goes to the state, not the control alone, so it also ends output handed over
  // since the check (as a stop asked for before the hand-over ends it there).
  if (!state_->output_outlives_exit) state_->request_stop();
  // Handlers never run on the watcher, so this never joins the current thread.
  if (state_->watcher.joinable()) state_->watcher.join();
}

Status StreamingChild::write_stdin(std::string bytes) { return state_->control.write_stdin(std::move(bytes)); }

child_pump::LineWritten StreamingChild::write_line_within(std::string line, std::chrono::milliseconds wait) {
  return state_->control.write_line_within(std::move(line), wait);
}

Status StreamingChild::write_stdin_when_room(std::string bytes) {
  return state_->control.write_stdin_when_room(std::move(bytes));
}

void StreamingChild::close_stdin() { state_->control.close_stdin(); }

void StreamingChild::request_stop() { state_->request_stop(); }

Result<StreamExit> StreamingChild::stop() {
  state_->request_stop();
  return wait();
}

Result<StreamExit> StreamingChild::wait() { return state_->ended_future.get(); }

bool StreamingChild::has_ended() const {
  return state_->ended_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace process_stream
