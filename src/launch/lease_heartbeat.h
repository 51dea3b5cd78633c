// Keeps a claimed launch's lease alive while the launch works: every period it moves the lease's
// expiry to now + the lease length, as long as the row is still "preparing" or "starting" under
// this owner. The first renewal comes one period after the start. A renewal that changes nothing
// (the row was settled or another launcher took it over) or fails ends the heartbeat silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/async_runtime.h"
#include "db/store.h"

namespace agent_launch {

class LeaseHeartbeat {
 public:
  // Starts on the runtime's blocking pool; a runtime that is shutting down starts nothing.
  LeaseHeartbeat(app::AsyncRuntime& runtime, std::shared_ptr<db::Store> store, std::string request_id,
                 std::string owner, int64_t lease_seconds, std::chrono::milliseconds period);
  // stop()
  ~LeaseHeartbeat();
  LeaseHeartbeat(const LeaseHeartbeat&) = delete;
  LeaseHeartbeat& operator=(const LeaseHeartbeat&) = delete;

  // Ends the heartbeat and returns once no renewal is running or can start. Idempotent.
  void stop();
  // Renewals that moved the lease so far.
  uint64_t renewals() const;
  // True while the heartbeat task is renewing or waiting for its next tick.
  bool running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace agent_launch
