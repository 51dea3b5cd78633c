/*
 * Runs a renewal loop on a blocking thread and lets its owner end that loop and wait for it. Task
 * and object share one State, whose mutex guards the flags and the counter; the single condition
 * variable carries both the stop request to the task and the task's exit back to stop().
 */
#include "launch/lease_heartbeat.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/async_runtime.h"
#include "db/leases/leases.h"

namespace agent_launch {

struct LeaseHeartbeat::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool running = false;
  uint64_t renewals = 0;
};

// The task captures the shared state, not `this`, so it may get its thread after the object is
// gone and still read `stopping`.
LeaseHeartbeat::LeaseHeartbeat(app::AsyncRuntime& runtime, std::shared_ptr<db::Store> store, std::string request_id,
                               std::string owner, int64_t lease_seconds, std::chrono::milliseconds period)
    : state_(std::make_shared<State>()) {
  (void)runtime.spawn_blocking([state = state_, store = std::move(store), request_id = std::move(request_id),
                                owner = std::move(owner), lease_seconds, period] {
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;  // stopped before the task got a thread
      state->running = true;
    }
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        if (state->changed.wait_for(lock, period, [&] { return state->stopping; })) break;
      }
      // No lock of ours is held while the store works.
      auto renewed = store->write([&](db::Tx& tx) {
        return db::leases::renew_agent_launch_request_lease(tx, request_id, owner, lease_seconds);
      });
      // A store error and a renewal that reports false both end the loop, with no retry.
      if (!renewed || !*renewed) break;  // settled, taken over or failing: end silently
      std::lock_guard lock(state->mutex);
      ++state->renewals;
    }
    std::lock_guard lock(state->mutex);
    state->running = false;
    state->changed.notify_all();
  });
}

LeaseHeartbeat::~LeaseHeartbeat() { stop(); }

void LeaseHeartbeat::stop() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
  // A renewal in progress is waited out; a task that has not started has `running` false, so this
  // returns at once.
  state_->changed.wait(lock, [&] { return !state_->running; });
}

uint64_t LeaseHeartbeat::renewals() const {
  std::lock_guard lock(state_->mutex);
  return state_->renewals;
}

bool LeaseHeartbeat::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}


}  // namespace agent_launch
