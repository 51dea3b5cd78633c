/*
 * Counts holds per node under one mutex and hands them out as move-only objects that release when
 * destroyed. A node's entry outlives its last hold, so the next take_activity can report the node
 * active once more and then erase the entry. Until that call, an entry with no holds stays in the
 * map.
 */
#include "agents/activity_hold.h"

#include "agents/agent_state.h"

namespace agents {

void RunActivityHolds::acquire(std::string_view node_id) {
  std::lock_guard lock(mutex_);
  ++entries_[std::string(node_id)].holds;
}

void RunActivityHolds::release(std::string_view node_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(node_id));
  // An unmatched release is ignored, so the unsigned count cannot wrap below zero.
  if (it == entries_.end() || it->second.holds == 0) return;
  if (--it->second.holds == 0) it->second.released = true;
}

bool RunActivityHolds::take_activity(std::string_view node_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(node_id));
  if (it == entries_.end()) return false;
  if (it->second.holds > 0) return true;
  // Released since the last look: active once more, then forgotten.
  entries_.erase(it);
  return true;
}

size_t RunActivityHolds::held_count(std::string_view node_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(node_id));
  return it == entries_.end() ? 0 : it->second.holds;
}

RunActivityHold::RunActivityHold(std::shared_ptr<RunActivityHolds> holds, std::string node_id)
    : holds_(std::move(holds)), node_id_(std::move(node_id)) {
  if (holds_) holds_->acquire(node_id_);
}

RunActivityHold& RunActivityHold::operator=(RunActivityHold&& other) noexcept {
  if (this != &other) {
    // Gives up the hold already owned before taking over the other; the self-check above keeps a
    // self-assignment from dropping it.
    reset();
    holds_ = std::move(other.holds_);
    node_id_ = std::move(other.node_id_);
  }
  return *this;
}

RunActivityHold::~RunActivityHold() { reset(); }

void RunActivityHold::reset() {
  if (holds_) holds_->release(node_id_);
  // With the pointer gone, a second reset does nothing, so each hold is released once.
  holds_.reset();
}

RunActivityHold hold_run_activity(AgentState& state, std::string_view assistant_node_id) {
  return RunActivityHold(state.activity_holds, std::string(assistant_node_id));
}

}  // namespace agents
