// Waits on the run registry's activity watch without a thread per wait. A waiter parks its own
// activity subscription with a wake function; one watcher thread sleeps on the watch and, at every
// change, hands each parked waiter whose subscription saw the change its wake (on the watcher
// thread for one, on the blocking pool for the rest). A parked waiter costs no thread at all, and
// unparking it releases its subscription at once.
//
// No change is lost: a subscription that moved before it was parked is handed straight back, and
// the watcher looks at every parked subscription under the same lock that parking takes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "agents/activity_watch.h"
#include "agents/agent_state.h"
#include "common/periodic_task.h"

namespace thread_control {

class ActivityWaiters {
 public:
  using Subscription = agents::ActivityWatch::Subscription;
  // Runs once, with the subscription back, after the watch moved past what it had seen.
  using Wake = std::function<void(Subscription)>;
  // Runs a wake elsewhere (the blocking pool); false when it cannot.
  using Post = std::function<bool(std::function<void()>)>;

  ActivityWaiters(std::shared_ptr<agents::AgentState> registry, Post post);
  // stop()
  ~ActivityWaiters();
  ActivityWaiters(const ActivityWaiters&) = delete;
  ActivityWaiters& operator=(const ActivityWaiters&) = delete;

  struct Parked {
    std::optional<uint64_t> ticket;            // parked under this ticket
    std::optional<Subscription> already_moved;  // not parked: the watch moved already, look again
  };
  // Parks wake until the next change of the watch that subscription has not seen. After stop()
  // nothing is parked: the subscription comes back as moved.
  Parked park(Subscription subscription, Wake wake);
  // Drops a parked waiter and its subscription; false when it was already woken or dropped.
  bool unpark(uint64_t ticket);

  // Stops the watcher (bumping the watch once to wake it) and drops every parked waiter.
  // Idempotent; never call it from a wake.
  void stop();

  size_t parked_count() const;

 private:
  void watch_loop();

  std::shared_ptr<agents::AgentState> registry_;
  Post post_;
  mutable std::mutex mutex_;
  std::map<uint64_t, std::pair<Subscription, Wake>> parked_;  // guarded by mutex_
  uint64_t next_ticket_ = 1;                                  // guarded by mutex_
  bool stopping_ = false;                                     // guarded by mutex_
  std::unique_ptr<common::PeriodicTask> watcher_;             // started with the first park
};

}  // namespace thread_control
