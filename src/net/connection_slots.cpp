/*
 * Keeps the slot table and its running counts in step as connections arrive, gain or lose a
 * caller, and close. Each entry not let go counts in held_ and in exactly one of strangers_ or its
 * caller's per_caller_ entry. admit() may mark an entry let go, which takes it out of the counts,
 * but only release() erases it.
 */
#include "net/connection_slots.h"

#include <algorithm>

namespace net_limits {

ConnectionSlots::ConnectionSlots(SlotRules rules) : rules_(rules) {
  rules_.max_connections = std::max<size_t>(rules_.max_connections, 1);
  // Needs the raised maximum above: std::clamp requires its upper bound to be no less than 1.
  rules_.stranger_share = std::clamp<size_t>(rules_.stranger_share, 1, rules_.max_connections);
  rules_.per_caller_share = std::max<size_t>(rules_.per_caller_share, 1);
}

ConnectionSlots::Admission ConnectionSlots::admit(Id id, std::weak_ptr<void> connection) {
  Admission admission;
  if (held_ >= rules_.max_connections || strangers_ >= rules_.stranger_share) {
    // The newcomer is a stranger until its caller is known: it takes the place of the stranger
    // that has held its slot longest, never a known caller's.
    Slot* oldest = nullptr;
    for (auto& [_, slot] : slots_)
      if (!slot.let_go && !slot.caller && (!oldest || slot.order < oldest->order)) oldest = &slot;
    if (!oldest) return admission;
    oldest->let_go = true;
    --held_;
    --strangers_;
    // Null if that connection is already being destroyed; its place is still freed.
    admission.let_go = oldest->connection.lock();
  }
  slots_.insert_or_assign(id, Slot{std::move(connection), admitted_++, std::nullopt, false});
  ++held_;
  ++strangers_;
  admission.admitted = true;
  return admission;
}

bool ConnectionSlots::identify(Id id, const std::optional<std::string>& caller) {
  auto found = slots_.find(id);
  if (found == slots_.end() || found->second.let_go) return !caller;
  Slot& slot = found->second;
  // Comes before the share check, so a connection already counted for its caller is not refused by
  // its own slot.
  if (slot.caller == caller) return true;
  if (caller) {
    auto held = per_caller_.find(*caller);
    if (held != per_caller_.end() && held->second >= rules_.per_caller_share) {
      // Over its caller's share: it is a stranger's connection, whatever it was before.
      identify(id, std::nullopt);
      return false;
    }
  }
  if (slot.caller) {
    if (--per_caller_[*slot.caller] == 0) per_caller_.erase(*slot.caller);
  } else {
    --strangers_;
  }
  slot.caller = caller;
  if (caller) ++per_caller_[*caller];
  else ++strangers_;
  return true;
}

void ConnectionSlots::release(Id id) {
  auto found = slots_.find(id);
  if (found == slots_.end()) return;
  const Slot& slot = found->second;
  // admit() already uncounted a let-go slot; a second decrement could wrap the unsigned counts.
  if (!slot.let_go) {
    --held_;
    if (slot.caller) {
      if (--per_caller_[*slot.caller] == 0) per_caller_.erase(*slot.caller);
    } else {
      --strangers_;
    }
  }
  slots_.erase(found);
}

size_t ConnectionSlots::held() const { return held_; }

std::vector<std::shared_ptr<void>> ConnectionSlots::open() const {
  std::vector<std::shared_ptr<void>> open;
  // Strong references let the server drop its lock before closing these.
  for (const auto& [_, slot] : slots_)
    if (auto connection = slot.connection.lock()) open.push_back(std::move(connection));
  return open;
}

}  // namespace net_limits
