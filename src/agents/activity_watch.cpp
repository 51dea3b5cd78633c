/*
 * Keeps a counter in a shared cell that each subscription co-owns and compares with the value it
 * last saw, so a subscription stays usable after the watch is gone.
 */
#include "agents/activity_watch.h"

namespace agents {

ActivityWatch::Subscription ActivityWatch::subscribe() const {
  std::lock_guard lock(cell_->mutex);
  return Subscription(cell_, cell_->value);
}

void ActivityWatch::bump() {
  {
    std::lock_guard lock(cell_->mutex);
    ++cell_->value;
  }
  // Notified after unlocking, so woken waiters do not block on a mutex still held here.
  cell_->changed.notify_all();
}

uint64_t ActivityWatch::value() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value;
}

bool ActivityWatch::Subscription::has_changed() {
  std::lock_guard lock(cell_->mutex);
  if (cell_->value == seen_) return false;
  seen_ = cell_->value;
  return true;
}

void ActivityWatch::Subscription::wait() {
  std::unique_lock lock(cell_->mutex);
  // The predicate is also tested before sleeping, so a bump made since the last look returns at
  // once.
  cell_->changed.wait(lock, [&] { return cell_->value != seen_; });
  seen_ = cell_->value;
}

bool ActivityWatch::Subscription::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(cell_->mutex);
  if (!cell_->changed.wait_for(lock, timeout, [&] { return cell_->value != seen_; })) return false;
  seen_ = cell_->value;
  return true;
}

}  // namespace agents
