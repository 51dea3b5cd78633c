// An answer that comes later, or never: whoever does the work finishes it once, from any thread;
// whoever waits for it may cancel it first (its request went away), which runs the worker's cancel
// hook, so that a wait releases what it holds, and drops the answer to come.
//
// The completion runs outside the lock, on the thread that finishes; the hook likewise on the
// thread that cancels.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace common {

template <class T>
class PendingCompletion {
 public:
  using Done = std::function<void(T)>;
  explicit PendingCompletion(Done done) : done_(std::move(done)) {}

  // Delivers the answer once; later answers, and any answer after cancel(), are dropped.
  void finish(T value) {
    Done done;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_ || finished_) return;
      finished_ = true;
      done = std::exchange(done_, nullptr);
      cancel_hook_ = nullptr;
    }
    if (done) done(std::move(value));
  }

  // Runs the cancel hook (once) and drops the answer to come; nothing once finished.
  void cancel() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_ || finished_) return;
      cancelled_ = true;
      hook = std::exchange(cancel_hook_, nullptr);
      done_ = nullptr;
    }
    if (hook) hook();
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // Runs when cancel() is called, at once when it was called already; replaces an earlier hook.
  void on_cancel(std::function<void()> hook) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_) {
        if (!finished_) cancel_hook_ = std::move(hook);
        return;
      }
    }
    if (hook) hook();
  }

 private:
  mutable std::mutex mutex_;
  Done done_;
  std::function<void()> cancel_hook_;
  bool cancelled_ = false;
  bool finished_ = false;
};

}  // namespace common
