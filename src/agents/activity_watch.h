// The activity watch: a counter that code waiting for other agents subscribes to. A bump adds 1 and
// wakes every waiting subscriber; a subscriber learns only that the value changed since it last
// looked (it may miss intermediate values, never the fact of a change).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace agents {

class ActivityWatch {
  struct Cell {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t value = 0;  // guarded by mutex; only grows
  };

 public:
  // Counts the value current when it was taken as seen, so its first wait returns only after the
  // next bump. Subscribe before evaluating what you wait for: a bump in between is then not lost.
  class Subscription {
   public:
    // True (and marks the value seen) when the watch moved since the last look.
    bool has_changed();
    // Blocks until the watch moves past the value last seen; marks the new value seen.
    void wait();
    // As wait, for at most timeout; false when it ran out without a change.
    bool wait_for(std::chrono::milliseconds timeout);

   private:
    friend class ActivityWatch;
    Subscription(std::shared_ptr<Cell> cell, uint64_t seen) : cell_(std::move(cell)), seen_(seen) {}
    std::shared_ptr<Cell> cell_;
    uint64_t seen_;
  };

  Subscription subscribe() const;
  // Adds 1 under the watch's own short lock, then wakes every waiter.
  void bump();
  uint64_t value() const;

 private:
  std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
};

}  // namespace agents
