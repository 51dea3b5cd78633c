// A mutex that remembers when a holder failed. A holder "fails" when an exception leaves the
// scope of its guard; from then on every lock attempt reports kPoisonedLockMessage instead of
// handing out state that may be half-updated.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/result.h"

namespace common {

inline constexpr const char* kPoisonedLockMessage = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the lock poisoned explicitly (a holder that detected a broken invariant).
    void poison() { owner_->poisoned_ = true; }

    // Waits on changed (a condition variable used with this mutex only), releasing the lock while
    // waiting, until it is notified or deadline passes (spurious wake-ups included: callers look
    // again). Fails with kPoisonedLockMessage when the mutex was poisoned meanwhile.
    template <class Clock, class Duration>
    Status wait_until(std::condition_variable& changed, const std::chrono::time_point<Clock, Duration>& deadline) {
      changed.wait_until(lock_, deadline);
      if (owner_->poisoned_) return std::unexpected<std::string>(kPoisonedLockMessage);
      return {};
    }
    Status wait(std::condition_variable& changed) {
      changed.wait(lock_);
      if (owner_->poisoned_) return std::unexpected<std::string>(kPoisonedLockMessage);
      return {};
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // Locks; when the mutex is poisoned the lock is released at once and the message returned.
  Result<Guard> lock() {
    Guard guard(this);
    if (poisoned_) return std::unexpected<std::string>(kPoisonedLockMessage);
    return guard;
  }

  bool is_poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only while mutex_ is held
  T value_{};
};

}  // namespace common
