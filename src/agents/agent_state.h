// The run registry (`AgentState`): the agent runs that have a live adapter child in this process,
// keyed by the id of the run's assistant node. One per application handle, registered as managed
// state before set-up and reached by type from every thread.
//
// Each map has a mutex of its own, held only for one lookup, insert or removal. Where several are
// held together they are taken in the order children, sessions, control_channels,
// session_auth_tokens, run_states, a run's own state, user_steer_epochs. No registry lock is held
// while the store is written or an event is sent.
//
// A node has an "active agent session" while it has a session auth token, and is "running" while it
// has a session (a child process id).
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

#include "agents/activity_hold.h"
#include "agents/activity_watch.h"
#include "agents/run_state.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "runtime/streaming_child.h"

namespace agents {

inline constexpr std::string_view kNoActiveSessionMessage = "No active agent session found for {}";
inline constexpr std::string_view kSessionStoppingMessage = "Agent session {} is stopping";
// A node's runtime activity is written at most this often by the throttled path.
inline constexpr int64_t kActivityPersistIntervalMillis = 60'000;

// The adapter child; its standard input takes whole control lines (write_stdin queues each write
// as one piece).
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
// handled with its finalisation): a front door waits for none to be left before it shuts down.
class RunsInFlight {
 public:
  void begin();
  void end();
  size_t count() const;
  // Waits until no run is in flight, for at most timeout; true when none is.
  bool wait_idle_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  size_t count_ = 0;
};

// What the spawn registers for one live run.
struct LiveRun {
  uint32_t pid = 0;
  ChildHandle child;                      // may be null where no handle is kept
  ChildHandle control_channel;            // null when standard input was not captured
  std::string auth_token;
  SharedRunState run_state;               // null when the start carried no run context
};

class AgentState {
 public:
  template <class K, class V>
  using Map = common::PoisonMutex<std::unordered_map<K, V>>;

  Map<uint32_t, ChildHandle> children;
  Map<std::string, uint32_t> sessions;
  Map<std::string, ChildHandle> control_channels;
  Map<std::string, std::string> session_auth_tokens;
  Map<std::string, SharedRunState> run_states;
  Map<std::string, uint64_t> user_steer_epochs;
  // Work a finalisation on the output reader left for the node's exit handler: the clean-up and
  // the acknowledgement wait until the child has exited.
  Map<std::string, std::function<void()>> after_exit;
  common::PoisonMutex<ProcessTable> process_sampler;
  ActivityWatch activity;
  // Nodes kept active for the run watchdog (activity_hold.h); shared with the holds handed out.
  std::shared_ptr<RunActivityHolds> activity_holds = std::make_shared<RunActivityHolds>();
  ActivityPersistThrottle activity_persisted_at;
  RunsInFlight runs_in_flight;

  // A subscription that wakes on the next bump of the activity watch.
  ActivityWatch::Subscription subscribe_activity() const { return activity.subscribe(); }

  // The node's count of user steers; 0 when it was never steered (or its run has ended).
  Result<uint64_t> user_steer_epoch(std::string_view assistant_node_id);
  // A user steer: creates the count at 0 when missing, adds 1 and returns the new count.
  Result<uint64_t> increment_user_steer_epoch(std::string_view assistant_node_id);

  // The node's live run state, or null.
  Result<SharedRunState> run_state(std::string_view assistant_node_id);
  // The node's child process id when it is running.
  Result<std::optional<uint32_t>> session_pid(std::string_view assistant_node_id);

  // Registers a spawned run's entries in the lock order (children, sessions, control channel,
  // auth token, run state).
  Status register_live_run(std::string_view assistant_node_id, LiveRun run);
  // The child has ended: removes all of the node's entries (its steer count included) holding the
  // six map locks in order.
  Status remove_live_run(std::string_view assistant_node_id, uint32_t pid);
};

// The auth token of the node's live session, for acting on that agent's behalf. Fails with
// "No active agent session found for {node}" without a session and "Agent session {node} is
// stopping" once a stop was requested on its run.
Result<std::string> session_auth_token(AgentState& state, std::string_view assistant_node_id);

}  // namespace agents
