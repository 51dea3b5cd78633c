#include "compose/shutdown.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_state.h"
#include "app/async_runtime.h"
#include "common/owned_threads.h"
#include "common/seconds_setting.h"
#include "db/store.h"
#include "log/logging.h"
#include "platform/termination_signals.h"
#include "compose/restart.h"
#include "process/child_groups.h"
#include "process/held_output.h"
#include "process/inherited_children.h"
#include "process/stop_gate.h"

namespace app_setup {

namespace {

// Closes the store: the write-ahead log is copied into the database file, so that after a clean
// exit the file holds everything. Later store calls fail with the stop's text: the work that meets
// the closed store (a thread the shutdown went on without) was cut short by the stop.
Status close_store(const app::AppHandle& app) {
  auto store = app.try_state<db::Store>();
  if (!store) return {};
  return store->close(stop_gate::kEndedByTheStop);
}

// How long a finalisation under way may go on once the runs' agents have ended, before its git is
// ended with every other child.
constexpr std::chrono::seconds kFinalizationGrace{3};

// Waits in passes of half a second, eight at most, until ended_within answers that every thread of
// one kind has ended. Such threads end soon once their children are gone; a child started just as
// the groups ended is stopped between passes. They write to the store, so they must end before it
// closes and before the process exits under them. Logs "{what} is still running" when the passes
// were not enough.
void wait_in_passes(const std::function<bool(std::chrono::milliseconds)>& ended_within, std::string_view what) {
  constexpr auto kPass = std::chrono::milliseconds(500);
  for (int pass = 0; pass < 8; ++pass) {
    if (ended_within(kPass)) return;
    child_groups::end_child_process_groups();
  }
  logging::backend_log("[Shutdown] " + std::string(what) + " is still running; going on without it");
}

// Ends the process groups of the runs' agents, and only theirs: a run ended by the shutdown is left
// as it is (its journal, its unfinalised ledger row, its worktree, branch and sandbox) for the next
// start to resume or park, and a finalisation already under way keeps its git a while longer to
// finish before every other group ends.
void end_runs_leaving_them_for_the_next_start(agents::AgentState& registry) {
  std::vector<pid_t> agents;
  if (auto sessions = registry.session_pids())
    for (const auto& [node, pid] : *sessions) agents.push_back(static_cast<pid_t>(pid));
  const size_t ended = child_groups::stop_process_groups(std::move(agents));
  logging::backend_log("[Shutdown] Ended the runs' agents count=" + std::to_string(ended));
  if (!registry.runs_in_flight.wait_idle_for(kFinalizationGrace))
    logging::backend_log("[Shutdown] A run is still finalising or starting; ending its children");
}

// Past the bound: every program this image started ends now, with the process or its image, whatever
// its shutdown had asked of it so far (a filter deaf to SIGTERM in its grace).
void end_what_the_image_started() {
  if (const size_t killed = child_groups::kill_child_process_groups(); killed > 0)
    logging::backend_log("[Shutdown] Killed the child process groups still running count=" + std::to_string(killed));
}

}  // namespace

void run_shutdown(app::AppHandle& app) {
  logging::backend_log("[Shutdown] Stopping background services");
  // From here on the application is shutting down: a run that ends is left for the next start.
  app.stop_services();
  auto registry = app.try_state<agents::AgentState>();
  if (registry) end_runs_leaving_them_for_the_next_start(*registry);
  size_t groups = child_groups::end_child_process_groups();
  logging::backend_log("[Shutdown] Ended child process groups count=" + std::to_string(groups));
  // Output that a finished run's descendants (a process of a session of its own, which no group's
  // end reaches) still hold open is not waited for: its pipes are closed and nothing more of it is
  // read.
  const size_t let_go = held_output::let_go_all();
  logging::backend_log("[Shutdown] Let go of output held after its child's exit count=" + std::to_string(let_go));
  // Nor are the children an earlier image left (a restart's): the groups' end has ended those of
  // this session, and one of a session of its own runs on, for the exit or the next image to take.
  if (const size_t left = inherited_children::stop_reaping(); left > 0)
    logging::backend_log("[Shutdown] Stopped waiting for the children an earlier image left count=" +
                         std::to_string(left));
  // A run whose group just ended (or that was still starting) is let go by its exit handler, which
  // the executor runs: the executor must not stop before it has, or the run would still count as
  // live while the store closes.
  if (registry)
    wait_in_passes([&](std::chrono::milliseconds pass) { return registry->runs_in_flight.wait_idle_for(pass); },
                   "A run's end");
  // The threads started beside the executors: account checks, a run's lifecycle and finalisation,
  // a terminal's wait for its shell, a wait for a child.
  wait_in_passes(common::owned_threads::join_all, "A background thread");
  app.runtime().shutdown();
  if (Status closed = close_store(app); !closed)
    logging::backend_log("[Shutdown] Closing the store failed: " + closed.error());
  logging::backend_log("[Shutdown] Done");
}

void join_background_threads() {
  while (!common::owned_threads::join_all(std::chrono::milliseconds(500))) child_groups::end_child_process_groups();
}

ShutdownDeadline::ShutdownDeadline(std::chrono::milliseconds bound, int exit_code, PastBoundAnswers answers)
    : watch_([this, bound, exit_code, answers = std::move(answers)] {
        watch(bound, [bound, exit_code, &answers] {
          logging::backend_log("[Shutdown] A call is still running after " + std::to_string(bound.count()) +
                               " ms; exiting without waiting for it");
          if (answers.before_ending) answers.before_ending();
          end_what_the_image_started();
          if (answers.if_no_new_image) answers.if_no_new_image();
          const auto late = termination_signals::take();
          return late ? 128 + *late : exit_code;
        });
      }) {}

ShutdownDeadline::ShutdownDeadline(std::chrono::milliseconds bound, std::vector<std::string> restart_args,
                                   int carried_input, PastBoundAnswers answers)
    : watch_([this, bound, args = std::move(restart_args), carried_input, answers = std::move(answers)] {
        watch(bound, [bound, &args, carried_input, &answers] {
          logging::backend_log("[Shutdown] A call is still running after " + std::to_string(bound.count()) +
                               " ms; restarting without waiting for it");
          if (answers.before_ending) answers.before_ending();
          end_what_the_image_started();
          const int code = restart_unless_signalled(args, carried_input);
          if (answers.if_no_new_image) answers.if_no_new_image();
          return code;
        });
      }) {}

void ShutdownDeadline::watch(std::chrono::milliseconds bound, const std::function<int()>& past_bound) {
  std::unique_lock lock(mutex_);
  if (finished_.wait_for(lock, bound, [this] { return done_; })) return;
  // The lock stays held: the front door, waiting in the destructor, goes no further (it would free
  // what the threads still running hold, or exit with another status).
  const int code = past_bound();
  std::fflush(nullptr);
  ::_exit(code);
}

ShutdownDeadline::~ShutdownDeadline() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  finished_.notify_one();
  watch_.join();
}

std::chrono::seconds shutdown_bound() {
  return common::seconds_setting_or(kShutdownSecondsVariable, kShutdownBound, [](const std::string& why) {
    logging::backend_log("[Shutdown] event=bound_setting_ignored " + why);
  });
}

}  // namespace app_setup
