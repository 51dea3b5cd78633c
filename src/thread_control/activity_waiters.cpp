#include "thread_control/activity_waiters.h"

#include <utility>
#include <vector>

namespace thread_control {

ActivityWaiters::ActivityWaiters(std::shared_ptr<agents::AgentState> registry, Post post)
    : registry_(std::move(registry)), post_(std::move(post)) {}

ActivityWaiters::~ActivityWaiters() { stop(); }

ActivityWaiters::Parked ActivityWaiters::park(Subscription subscription, Wake wake) {
  std::lock_guard lock(mutex_);
  if (stopping_ || subscription.has_changed()) return Parked{std::nullopt, std::move(subscription)};
  if (!watcher_) {
    // The watcher's own subscription is taken here, under the lock: a change after this point is
    // seen by it, and a change before it was seen by has_changed above. Each run waits for the
    // next change and hands out the wakes; runs follow one another without a pause, and the stop
    // bumps the watch to end the run waiting on it.
    auto look = [this, own = registry_->subscribe_activity()]() mutable {
      own.wait();
      std::vector<std::pair<Subscription, Wake>> woken;
      {
        std::lock_guard inner(mutex_);
        if (stopping_) return;
        for (auto it = parked_.begin(); it != parked_.end();) {
          if (it->second.first.has_changed()) {
            woken.push_back(std::move(it->second));
            it = parked_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Every wake but the last goes to the pool; the last runs here, saving a hand-over.
      for (size_t i = 0; i < woken.size(); ++i) {
        auto& [sub, fn] = woken[i];
        if (i + 1 < woken.size() && post_) {
          auto task = [sub = std::move(sub), fn = std::move(fn)]() mutable { fn(std::move(sub)); };
          auto shared = std::make_shared<decltype(task)>(std::move(task));
          if (post_([shared] { (*shared)(); })) continue;
          (*shared)();
        } else {
          fn(std::move(sub));
        }
      }
    };
    watcher_ = std::make_unique<common::PeriodicTask>(
        common::PeriodicTask::Schedule{.first_wait = std::chrono::milliseconds(0),
                                       .interval = std::chrono::milliseconds(0)},
        std::move(look), [registry = registry_] { registry->activity.bump(); });
  }
  uint64_t ticket = next_ticket_++;
  parked_.emplace(ticket, std::make_pair(std::move(subscription), std::move(wake)));
  return Parked{ticket, std::nullopt};
}

bool ActivityWaiters::unpark(uint64_t ticket) {
  std::optional<std::pair<Subscription, Wake>> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = parked_.find(ticket);
  if (it == parked_.end()) return false;
  dropped.emplace(std::move(it->second));
  parked_.erase(it);
  return true;
}

void ActivityWaiters::stop() {
  std::map<uint64_t, std::pair<Subscription, Wake>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(parked_);
  }
  if (watcher_) watcher_->stop();
}

size_t ActivityWaiters::parked_count() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

}  // namespace thread_control
