/*
 * One mutex settles a stop against the agent's spawn: whichever takes it first wins, and the other
 * then finds spawn_begun_ set or the token cancelled.
 */
#include "agents/run_setup.h"

namespace agents {

RunSetup::CancelOutcome RunSetup::cancel() {
  std::lock_guard lock(mutex_);
  if (spawn_begun_) return CancelOutcome::spawned;
  token_->cancel();
  return CancelOutcome::cancelled;
}

bool RunSetup::cancelled() const {
  std::lock_guard lock(mutex_);
  return token_->cancelled();
}

bool RunSetup::spawn_unless_cancelled(const std::function<void()>& spawn) {
  std::lock_guard lock(mutex_);
  if (token_->cancelled()) return false;
  spawn_begun_ = true;
  spawn();
  return true;
}

}  // namespace agents
