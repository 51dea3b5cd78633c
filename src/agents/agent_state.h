// The run registry (`AgentState`): the agent runs that have a live adapter child in this process,
// keyed by the id of the run's assistant node. One per application handle, registered as managed
// state before set-up and reached by type from every thread.
//
// Each live run is one record (`LiveRun`) in one map under one mutex, held only for one lookup,
// insert or removal, never while the store is written, an event is sent or a run's own state is
// locked for longer than one check.
//
// A node has an "active agent session" while it has a session auth token, and is "running" while it
// has a session (a child process id).
//
// Runs admitted and not yet spawned are held apart, as set-ups (run_setup.h): they have no child,
// no session and no run state, only what a stop of them needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/activity_hold.h"
#include "agents/activity_watch.h"
#include "agents/run_setup.h"
#include "agents/run_state.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "process/streaming_child.h"

namespace agents {

inline constexpr std::string_view kNoActiveSessionMessage = "No active agent session found for {}";
inline constexpr std::string_view kSessionStoppingMessage = "Agent session {} is stopping";
// A node's runtime activity is written at most this often by the throttled path.
inline constexpr int64_t kActivityPersistIntervalMillis = 60'000;

// The adapter child; its standard input takes whole control lines (write_line_within).
using ChildHandle = std::shared_ptr<process_stream::StreamingChild>;

// CPU and memory of processes as last sampled for resource usage; empty at creation.
struct ProcessSample {
  uint32_t parent_pid = 0;
  double cpu_percent = 0;
  uint64_t memory_bytes = 0;
  uint64_t cpu_ticks = 0;  // user + system time so far, in clock ticks
};
struct ProcessTable {
  std::unordered_map<uint32_t, ProcessSample> processes;
  int64_t sampled_at_unix_millis = 0;
};

// When each node's runtime activity was last written by the throttled path
// (`AGENT_RUN_ACTIVITY_PERSISTED_AT`). One mutex, held only for the lookup and insert or removal.
class ActivityPersistThrottle {
 public:
  // True when the node's activity at time t should be written: nothing was written for it yet, or
  // at least kActivityPersistIntervalMillis passed (saturating). Then t becomes its entry.
  bool admit(std::string_view node_id, int64_t t);
  // A terminal event: the node's next event is written at once.
  void forget(std::string_view node_id);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int64_t> persisted_at_;
};

// Runs between their admission and their end (set-up failure recorded, or the child's exit
// handled with its finalisation); merge review counts its reviews the same way. Shutdown waits on
// the count (bounded) once it has ended the children's process groups, so the exit handlers that
// finish the runs have run before the executors stop. Tests and benchmarks wait with wait_idle_for
// before they look at what the runs left.
class RunsInFlight {
 public:
  void begin();
  void end();
  size_t count() const;
  // Blocks until no run is in flight or timeout has passed, whichever comes first; true when no run
  // is in flight on return. It does not stop new runs from beginning meanwhile.
  bool wait_idle_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  size_t count_ = 0;
};

// One live run: what the spawn registers, and what the run gathers while it lives.
struct LiveRun {
  uint32_t pid = 0;
  ChildHandle child;                      // may be null where no handle is kept
  ChildHandle control_channel;            // null when standard input was not captured
  std::string auth_token;
  std::string run_id;                     // empty when the start carried no run context
  SharedRunState run_state;               // null when the start carried no run context
  uint64_t user_steer_epoch = 0;          // the user steers so far
  // Work a finalisation on the output reader left for the node's exit handler: the clean-up and
  // the acknowledgement wait until the child has exited.
  std::function<void()> after_exit;
};

class AgentState {
 public:
  common::PoisonMutex<ProcessTable> process_sampler;
  ActivityWatch activity;
  // Nodes kept active for the run watchdog (activity_hold.h); shared with the holds handed out,
  // which may outlive the run they hold.
  std::shared_ptr<RunActivityHolds> activity_holds = std::make_shared<RunActivityHolds>();
  ActivityPersistThrottle activity_persisted_at;
  RunsInFlight runs_in_flight;

  // A subscription that wakes on the next bump of the activity watch.
  ActivityWatch::Subscription subscribe_activity() const { return activity.subscribe(); }

  // The node's count of user steers; 0 when it was never steered (or its run has ended).
  Result<uint64_t> user_steer_epoch(std::string_view assistant_node_id);
  // A user steer of the node's live run: adds 1 and returns the new count. Fails with "No active
  // agent session found for {node}" when the node has no live run.
  Result<uint64_t> increment_user_steer_epoch(std::string_view assistant_node_id);

  // The node's live run state, or null.
  Result<SharedRunState> run_state(std::string_view assistant_node_id);
  // The node's child process id when it is running.
  Result<std::optional<uint32_t>> session_pid(std::string_view assistant_node_id);
  // Every running node with its child process id.
  Result<std::unordered_map<std::string, uint32_t>> session_pids();
  // The node's control channel, or null.
  Result<ChildHandle> control_channel(std::string_view assistant_node_id);
  // The node's child handle when its live run is the child with this process id, else null.
  Result<ChildHandle> child(std::string_view assistant_node_id, uint32_t pid);

  // Registers a spawned run. A node registered again keeps its steer count.
  Status register_live_run(std::string_view assistant_node_id, LiveRun run);
  // The child has ended: removes the node's run (its steer count included).
  Status remove_live_run(std::string_view assistant_node_id, uint32_t pid);

  // Leaves work for the node's exit handler; false (work not kept) when the node has no live run.
  Result<bool> leave_for_exit(std::string_view assistant_node_id, std::function<void()> work);
  // Takes the work left for the node's exit handler; empty when there is none.
  Result<std::function<void()>> take_work_left_for_exit(std::string_view assistant_node_id);

  // The auth token of the node's live session and whether its run was asked to stop; empty
  // without a session.
  struct SessionToken {
    std::string token;
    bool stopping = false;
  };
  Result<std::optional<SessionToken>> session_token(std::string_view assistant_node_id);

  // Registers a new set-up for the node's admitted run and returns it.
  Result<SharedRunSetup> begin_setup(std::string_view assistant_node_id);
  // The node's set-up, or null when its run is not being set up.
  Result<SharedRunSetup> setup(std::string_view assistant_node_id);
  // The nodes whose runs are being set up.
  Result<std::vector<std::string>> setup_nodes();
  // The set-up is over (its agent spawned, or its run closed): removes it, unless the node has
  // another set-up by now.
  Status end_setup(std::string_view assistant_node_id, const SharedRunSetup& setup);

 private:
  common::PoisonMutex<std::unordered_map<std::string, LiveRun>> runs_;
  common::PoisonMutex<std::unordered_map<std::string, SharedRunSetup>> setups_;
};

// The auth token of the node's live session, for acting on that agent's behalf. Fails with
// "No active agent session found for {node}" without a session and "Agent session {node} is
// stopping" once a stop was requested on its run.
Result<std::string> session_auth_token(AgentState& state, std::string_view assistant_node_id);

}  // namespace agents
