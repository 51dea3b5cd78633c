// quillbay-invoke: drives the back end's commands exactly as the page does, without a window.
//
//   quillbay-invoke [--data-dir D] <command> ['<json args>']
//       runs the set-up, dispatches one command, prints the reply (exit 0) or the error (exit 1).
//       Standard output holds the reply alone; events and channel messages go to standard error.
//   quillbay-invoke --quillbay-codex-adapter ...
//       the Codex adapter process mode, as for quillbay.
//   quillbay-invoke [--data-dir D] --session
//       runs the set-up, then reads {"id":..,"cmd":..,"args":..} lines from stdin and prints
//       {"id":..,"ok":..} or {"id":..,"error":..} for each, plus {"event":..,"payload":..} for every
//       emitted event and {"channel":..,"message":..} for channel messages. Exits 0 at end of input,
//       once every call has been answered. A line whose "cmd" is "plugin:process|restart" restarts
//       the harness as the desktop's restart command does: nothing more is read, the application
//       shuts down in order as at a termination signal, and a new harness with the same arguments
//       replaces the process; it runs the lines the old one had read after the restart line first
//       (handed over in a memory file), then reads on. It restarts too when the shutdown runs past
//       its bound (the new harness stops what the old one left running), unless a termination
//       signal came during the restart; then, and whenever the new harness cannot start or ends
//       before it has run them, the lines read after the restart line are answered with the stop's
//       error.
//   Either way, once the last reply is in, it waits until no agent run is starting, live or
//   finalising before it shuts down.
//   quillbay-invoke --help
//       prints the usage and the registered commands; runs nothing and writes nothing.
//
// Options come first, in any order; a usage problem exits 2 before anything is set up. The
// process mode is recognised before any option.
// SIGTERM, SIGINT or SIGHUP stop taking calls and shut the application down in order (its
// children's process groups end, runs cut short are left for the next start, the store is closed);
// the exit status is then 128 + the signal. Every call read before a stop (a signal or a restart)
// is answered, in the order of the lines: it runs, or, when it had not started yet, it gets the
// stop's error, "The application is shutting down.". The call running at the stop gets a few
// seconds to end before the store closes; one that meets the closed store, or is still running when
// the shutdown runs past its bound (on the call lane or on the blocking pool), gets the stop's error
// too. During set-up too: the set-up's children are stopped and the shutdown follows; and before
// it, a signal that comes while the harness starts waits until it watches for one.
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agents/agent_state.h"
#include "app/app_handle.h"
#include "compose/restart.h"
#include "compose/setup.h"
#include "compose/shutdown.h"
#include "codex_adapter/adapter_mode.h"
#include "common/owned_threads.h"
#include "common/unique_fd.h"
#include "process/memory_return.h"
#include "process/stop_gate.h"
#include "process/process_table.h"
#include "common/json.h"
#include "common/line_assembler.h"
#include "invoke_cli.h"
#include "ipc/call_lane.h"
#include "ipc/command_registry.h"
#include "ipc/request_reader.h"
#include "compose/command_table.h"
#include "log/logging.h"
#include "process/child_groups.h"
#include "platform/app_dirs.h"
#include "platform/termination_signals.h"

namespace {

using common::Json;
using common::OrderedJson;

constexpr int kUsageExit = 2;

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Prints one line; false when the stream no longer takes it.
bool print_line_to(std::FILE* out, const std::string& line) {
  std::lock_guard lock(output_mutex());
  bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  written = std::fputc('\n', out) != EOF && written;
  return std::fflush(out) == 0 && written;
}

bool print_line(const std::string& line) { return print_line_to(stdout, line); }

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "quillbay-invoke: %s\n%s", problem.c_str(), invoke_cli::usage().c_str());
  return kUsageExit;
}

// ---- Set-up ----------------------------------------------------------------------------------------

// Runs the set-up on a thread of its own while this thread watches for a termination signal, so a
// set-up that waits (on a git held by a hook or filter, on a slow disk) never keeps a termination
// request from ending the process. Without a signal, returns none and leaves the set-up's result in
// result; a signal that comes as it returns is left for the waits after it. When a signal comes
// first, runs if_signalled at once, then ends the set-up in order within the shutdown bound: the
// children it waits on are stopped, again every half second until it returns, then the shutdown
// runs; returns the signal. A set-up that does not return within the bound is given up on
// (ShutdownDeadline ends the process).
std::optional<int> run_setup_watching_signals(app::AppHandle& app, const app_setup::SetupOptions& options,
                                              Status& result, const std::function<void()>& if_signalled) {
  const int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done < 0) {
    result = app_setup::run_setup(app, options);
    return std::nullopt;
  }
  std::thread setup([&] {
    result = app_setup::run_setup(app, options);
    uint64_t one = 1;
    (void)::write(done, &one, sizeof one);
  });
  std::optional<int> signal;
  for (;;) {
    pollfd fds[2] = {{termination_signals::fd(), POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if ((signal = termination_signals::take())) break;
    if (fds[1].revents & POLLIN) break;
  }
  if (!signal) {
    setup.join();
    ::close(done);
    return std::nullopt;  // a signal that comes from here on is taken by the waits that follow
  }
  if_signalled();
  const app_setup::ShutdownDeadline deadline(app_setup::shutdown_bound(), 128 + *signal);
  logging::backend_log("[Shutdown] A termination signal came during set-up; ending it");
  // The application counts as shutting down before any child of the set-up ends: the repairs the
  // set-up runs then start no further run and record none of the failures the stop causes.
  app.begin_shutdown();
  for (;;) {
    pollfd fd{done, POLLIN, 0};
    if (::poll(&fd, 1, 500) > 0) break;
    child_groups::end_child_process_groups();
  }
  setup.join();
  ::close(done);
  app_setup::run_shutdown(app);
  app_setup::join_background_threads();
  return signal;
}

// ---- Calls in arrival order -------------------------------------------------------------------------

// Counts the calls not yet answered; an eventfd becomes readable whenever one is answered.
class Outstanding {
 public:
  Outstanding() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Outstanding() { ::close(fd_); }
  void add() { ++count_; }
  void answered() {
    --count_;
    uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
  }
  size_t count() const { return count_; }
  int fd() const { return fd_; }
  void drain() {
    uint64_t value;
    (void)::read(fd_, &value, sizeof value);
  }

 private:
  std::atomic<size_t> count_{0};
  int fd_;
};

// Waits until every call is answered; returns the signal that cut the wait short, if one did.
std::optional<int> wait_for_answers(Outstanding& outstanding) {
  while (outstanding.count() > 0) {
    pollfd fds[2] = {{termination_signals::fd(), POLLIN, 0}, {outstanding.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (auto signal = termination_signals::take()) return signal;
    outstanding.drain();
  }
  return termination_signals::take();
}

// The page's restart command (the process plugin's), which the session serves itself.
constexpr std::string_view kRestartCommand = "plugin:process|restart";

// Prints the reply of the request with this id, {"id", "ok"} or {"id", "error"}, and counts it.
command_registry::ReplyFn answer_under(Json id, Outstanding& outstanding) {
  return [id = std::move(id), &outstanding](command_registry::Reply reply) {
    OrderedJson out;
    out["id"] = id;
    if (reply) out["ok"] = std::move(*reply);
    else out["error"] = reply.error();
    print_line(common::to_compact(out));
    outstanding.answered();
  };
}

// Queues one request line on the lane; true when it asks for a restart, which is the caller's to
// run.
bool dispatch_line(std::string_view line, command_registry::CallLane& lane, Outstanding& outstanding) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return false;
  auto request = command_registry::read_request(line);
  if (request && request->command == kRestartCommand) return true;
  outstanding.add();
  if (!request) {
    // Answered in its turn, so every answer keeps the order of the lines.
    lane.push_reply(answer_under(request.error().id, outstanding), fail(std::move(request.error().message)));
    return false;
  }
  command_registry::ReplyFn reply = answer_under(request->id, outstanding);
  lane.push({std::move(request->command), std::move(request->payload), std::move(reply)});
  return false;
}

// After the last answer, runs that were started go on in the background: waits until none is
// starting, live or finalising, so their worktrees, ledger rows and events are complete before the
// application shuts down. Returns the signal that cut the wait short, if one did.
std::optional<int> wait_for_runs(const app::AppHandle& app) {
  auto registry = app.try_state<agents::AgentState>();
  if (!registry) return termination_signals::take();
  while (!registry->runs_in_flight.wait_idle_for(std::chrono::milliseconds(100)))
    if (auto signal = termination_signals::take()) return signal;
  return termination_signals::take();
}

// Where a session reads its request lines: first the input an earlier image read but did not run
// before it restarted into this one (app_setup::take_carried_input), then standard input.
class SessionInput {
 public:
  explicit SessionInput(common::UniqueFd carried) : carried_(std::move(carried)) {}
  int fd() const { return carried_ ? carried_.get() : STDIN_FILENO; }
  // Reads from fd(). At the end of the carried input: -1 with EAGAIN, and fd() is standard input
  // from now on, to be polled before it is read.
  ssize_t read(char* buffer, size_t size) {
    const ssize_t got = ::read(fd(), buffer, size);
    if (!carried_ || got > 0 || (got < 0 && errno == EINTR)) return got;
    carried_.reset();
    errno = EAGAIN;
    return -1;
  }
  // What is left of the carried input, unread.
  std::string carried_rest() {
    std::string rest;
    char chunk[65536];
    for (ssize_t got; carried_ && (got = ::read(carried_.get(), chunk, sizeof chunk)) != 0;) {
      if (got > 0) rest.append(chunk, static_cast<size_t>(got));
      else if (errno != EINTR) break;
    }
    return rest;
  }

 private:
  common::UniqueFd carried_;
};

// Reads request lines until the end of input, then waits for every answer. Returns the signal that
// ended the session early, if one did, and leaves in unread what was read but not run of the input
// an earlier image carried over. A restart request ends the reading at once, without waiting
// for the calls in progress (they end with the shutdown, as at a signal, and the lane answers
// those that have not started with the stop's error), sets restart and leaves in unread what was
// read after the restart line, for the new image.
std::optional<int> run_session(command_registry::CallLane& lane, Outstanding& outstanding, SessionInput& input,
                               bool& restart, std::string& unread) {
  common::LineAssembler lines;
  // Each line is dispatched as it completes; a restart stops the reading there.
  auto dispatch = [&](std::string_view line) {
    if (dispatch_line(line, lane, outstanding)) restart = true;
    return !restart;
  };
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{termination_signals::fd(), POLLIN, 0}, {input.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (auto signal = termination_signals::take()) {
      unread = lines.take_rest() + input.carried_rest();  // the carried calls not run yet, for the stop's answers
      return signal;
    }
    ssize_t got = input.read(chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    if (!lines.feed(std::string_view(chunk, static_cast<size_t>(got)), dispatch)) {
      unread = lines.take_rest() + input.carried_rest();
      return termination_signals::take();
    }
  }
  // A last line without "\n".
  if (!lines.finish(dispatch)) return termination_signals::take();
  return wait_for_answers(outstanding);
}

// The id of each request line of text, for lines read for a new image that will not run them. A
// last line without its end is no request yet and is left.
void for_each_request_id(std::string_view text, const std::function<void(Json)>& take) {
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    const std::string_view line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto request = command_registry::read_request(line);
    take(request ? std::move(request->id) : std::move(request.error().id));
  }
}

// Answers each request line of unread (read after a restart line) under its id with the stop's
// error, in its turn after every call before it.
void answer_with_the_stop(std::string_view unread, command_registry::CallLane& lane, Outstanding& outstanding) {
  for_each_request_id(unread, [&](Json id) {
    outstanding.add();
    lane.push_reply(answer_under(std::move(id), outstanding), stop_gate::ended_by_the_stop());
  });
}

// The input an earlier image carried over, until the session reads it: when this image ends before
// (a termination request or a failure during set-up, a start that fails), each request line of it
// is answered with the stop's error as it goes, so that no call either image read goes unanswered.
class CarriedInput {
 public:
  explicit CarriedInput(common::UniqueFd fd) : fd_(std::move(fd)) {}
  ~CarriedInput() { answer_with_the_stop(); }
  CarriedInput(const CarriedInput&) = delete;
  CarriedInput& operator=(const CarriedInput&) = delete;
  // Answers what is left of it now, for an image that will not read it.
  void answer_with_the_stop() {
    if (!fd_) return;
    Outstanding outstanding;
    for_each_request_id(SessionInput(std::move(fd_)).carried_rest(),
                        [&](Json id) { answer_under(std::move(id), outstanding)(stop_gate::ended_by_the_stop()); });
  }
  // For the session, which reads it and answers every call in it.
  common::UniqueFd take() { return std::move(fd_); }

 private:
  common::UniqueFd fd_;
};

}  // namespace

int main(int argc, char** argv) {
  // Started as a Codex adapter child (the adapter command line names the running executable), the
  // harness becomes the adapter just as quillbay does.
  if (auto code = codex_adapter::maybe_run_from_process_args(argc, argv)) codex_adapter::end_adapter_process(*code);
  // A termination request that comes before the signals are watched waits for the watch, which
  // acts on it, as after a restart.
  termination_signals::hold();
  // What an earlier image read but did not run before it restarted into this one is read first; no
  // child inherits it.
  CarriedInput carried_input(app_setup::take_carried_input());
  // A write to an agent child that has gone must fail with EPIPE, never end the application.
  ::signal(SIGPIPE, SIG_IGN);
  // The children this instance starts carry its own mark, not one it inherited.
  process_table::start_instance();
  // Large freed buffers (a long answer's finalisation) go back to the system, not kept resident.
  memory_return::return_large_blocks_promptly();
  auto options = invoke_cli::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return usage_error(options.error());
  auto table_built = app_setup::build_command_table();
  if (!table_built) {
    std::fprintf(stderr, "Failed to setup app: %s\n", table_built.error().c_str());
    return 1;
  }
  const command_registry::CommandTable table = std::move(*table_built);

  if (options->help) {
    std::string text = invoke_cli::usage() + "\ncommands:\n";
    for (const auto& command : table.commands()) text += "  " + command.name + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  // Nothing is set up for a command that does not exist.
  if (!options->session && !table.find(options->command)) {
    std::string closest;
    for (const auto& name : invoke_cli::closest_names(table, options->command))
      closest += (closest.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "quillbay-invoke: no such command; the closest registered ones: %s\n%s\n", closest.c_str(),
                 command_registry::not_found_message(options->command).c_str());
    return 1;
  }
  command_registry::Payload payload;
  if (options->args_text) {
    auto parsed = command_registry::Payload::parse(*options->args_text);
    if (!parsed) {
      std::fprintf(stderr, "invalid JSON args: %s\n", parsed.error().c_str());
      return 1;
    }
    payload = std::move(*parsed);
  }

  platform::AppDirs dirs;
  if (options->data_dir) {
    dirs = platform::app_dirs_under(*options->data_dir);
  } else {
    auto d = platform::default_app_dirs();
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().c_str());
      return 1;
    }
    dirs = *d;
  }
  if (!termination_signals::watch()) {
    std::perror("quillbay-invoke: cannot watch termination signals");
    return 1;
  }
  app::AppOptions app_options;
  app_options.dirs = dirs;
  // A session prints everything on standard output in arrival order; one command's standard output
  // is its reply alone (`quillbay-invoke cmd args | jq`), so its events go to standard error.
  std::FILE* const events_out = options->session ? stdout : stderr;
  app_options.event_sink = [events_out](std::string_view event, const Json& payload) {
    OrderedJson out;
    out["event"] = std::string(event);
    out["payload"] = payload;
    print_line_to(events_out, common::to_compact(out));
  };
  app_options.channel_sink = [events_out](uint32_t channel, std::string_view message_json) {
    // The message's own text, keys in the order its sender wrote them.
    return print_line_to(events_out,
                         "{\"channel\":" + std::to_string(channel) + ",\"message\":" + std::string(message_json) + "}");
  };
  app::AppHandle app(std::move(app_options));
  app_setup::manage_application_state(app);

  app_setup::SetupOptions setup_options;
  setup_options.events = table.events();
  Status setup;
  // The calls an earlier image carried over are answered as soon as it is known that no session
  // will read them, before a shutdown that may run past its bound.
  const auto answer_carried_input = [&] { carried_input.answer_with_the_stop(); };
  if (auto signal = run_setup_watching_signals(app, setup_options, setup, answer_carried_input)) return 128 + *signal;
  if (!setup) {
    answer_carried_input();
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    {
      const app_setup::ShutdownDeadline deadline(app_setup::shutdown_bound(), 1);
      app_setup::run_shutdown(app);
      app_setup::join_background_threads();
    }
    // A termination request that came meanwhile names the exit status, as after any shutdown.
    if (const auto signal = termination_signals::take()) return 128 + *signal;
    return 1;
  }

  // What the lane's answers reach is made before it, so it outlives the lane.
  Outstanding outstanding;
  std::optional<command_registry::Reply> reply;
  command_registry::CallLane lane(table, app);
  std::optional<int> signal;
  bool restart = false;
  std::string unread;  // read after a restart line
  if (options->session) {
    SessionInput input(carried_input.take());
    signal = run_session(lane, outstanding, input, restart, unread);
  } else {
    outstanding.add();
    lane.push({options->command, std::move(payload), [&](command_registry::Reply r) {
                 reply = std::move(r);
                 outstanding.answered();
               }});
    signal = wait_for_answers(outstanding);
  }
  if (!signal && !restart) signal = wait_for_runs(app);

  // What was read after a restart line goes on to the new image, which runs it before it reads on.
  // Without a new image (a termination request came, the input could not be carried over, the
  // image could not be replaced) each of those calls is answered with the stop's error.
  common::UniqueFd carried_over;
  if (restart && !signal && !unread.empty()) {
    if (auto carried = app_setup::carry_input(unread)) {
      carried_over = std::move(*carried);
    } else {
      logging::backend_log("[Shutdown] " + carried.error() + "; answering the calls read after the restart");
      answer_with_the_stop(unread, lane, outstanding);
      unread.clear();
    }
  }
  const auto answer_unread = [&] {
    answer_with_the_stop(unread, lane, outstanding);
    unread.clear();
  };

  // Orderly shutdown: no new calls, then the application's own sequence; the call still running
  // (if a signal cut it short) ends with its children. A call that does not end at all is given up
  // on after a bound, so a termination request always ends the process (every call read is
  // answered first); a restart's bound starts the new image all the same. Standard input and the
  // carried input go on to the new harness; nothing else of this process does.
  const std::vector<std::string> restart_args(argv, argv + argc);
  const app_setup::PastBoundAnswers past_bound{[&] { lane.abandon(); }, answer_unread};
  {
    std::optional<app_setup::ShutdownDeadline> deadline;
    if (restart && !signal) deadline.emplace(app_setup::shutdown_bound(), restart_args, carried_over.get(), past_bound);
    else deadline.emplace(app_setup::shutdown_bound(), signal ? 128 + *signal : 1, past_bound);
    lane.close();  // the calls that have not started are answered with the stop's error, in their turn
    // The lane's stop is one of the threads the shutdown waits for before the store closes: the call
    // running on the lane ends (its children are ended with the others) and answers first.
    common::owned_threads::start([&] { lane.stop(); });
    app_setup::run_shutdown(app);
    app_setup::join_background_threads();
  }
  // A termination request that came during the shutdown (a restart's included) is honoured once
  // the shutdown is done: the process exits for it, and no new image starts.
  if (signal) {
    answer_unread();
    return 128 + *signal;
  }
  if (restart) {
    const int code = app_setup::restart_unless_signalled(restart_args, carried_over.get());
    answer_unread();
    return code;
  }
  if (const auto late = termination_signals::take()) return 128 + *late;
  if (options->session) return 0;
  if (!*reply) {
    std::fprintf(stderr, "%s\n", reply->error().c_str());
    return 1;
  }
  print_line(common::to_compact(**reply));
  return 0;
}
