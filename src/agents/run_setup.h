// A run between its admission and the spawn of its agent (its worktree is being made): what a stop
// of it needs. The run registry holds one per such run (AgentState::setups), from the admission
// until the lifecycle has spawned the agent or closed the run.
//
// A stop cancels the set-up: the children the set-up runs under its cancellation (its git, with
// what git started: filters, hooks) are ended and no more start, its waits end at once (for a thread
// of the blocking pool, for its repository's lock while another operation holds it), and its agent
// never spawns. The lifecycle then closes the run as "cancelled", without waiting for that other
// operation. A stop that comes while the agent is being spawned waits for the spawn, then finds the
// run spawned and stops its child as any live run's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "process/cancellation.h"

namespace agents {

class RunSetup {
 public:
  // What the set-up's children run under (bind it to the working thread with cancellation::Scope).
  const std::shared_ptr<cancellation::Token>& cancellation() const { return token_; }

  enum class CancelOutcome { cancelled, spawned };
  // Cancels the set-up unless the spawn of its agent has begun; waits for a spawn under way to end.
  // A set-up cancelled already answers cancelled again.
  CancelOutcome cancel();
  bool cancelled() const;

  // Runs spawn (the start of the agent) unless the set-up was cancelled; answers whether it ran.
  // A cancel waits meanwhile, so a stop answered as a set-up's cancel never sees the agent start.
  bool spawn_unless_cancelled(const std::function<void()>& spawn);

 private:
  mutable std::mutex mutex_;
  bool spawn_begun_ = false;
  std::shared_ptr<cancellation::Token> token_ = std::make_shared<cancellation::Token>();
};

using SharedRunSetup = std::shared_ptr<RunSetup>;

}  // namespace agents
