// A mutex whose waiters are served first come, first served.
//
// std::mutex gives no turns: a thread that lets go of it and takes it straight back (a loop of
// short critical sections) usually wins against a thread that was woken to take it, and can pass
// over that thread again and again for as long as it loops. Here unlock() hands the mutex to the
// thread that has waited longest, so no caller that comes later can take it first. The price is a
// wake-up of the next thread at every contended hand-over. Meets BasicLockable (std::lock_guard,
// std::unique_lock); not recursive.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace common {

class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Waits until every caller that came earlier has had its turn and let go, then holds the mutex.
  void lock();
  // Lets go; the longest waiting caller, if any, holds the mutex from here on.
  void unlock();

  // How many callers are waiting now (not counting the holder).
  size_t waiting() const;

 private:
  struct Waiter;

  mutable std::mutex state_;
  bool held_ = false;             // guarded by state_
  std::deque<Waiter*> waiters_;   // guarded by state_; the longest waiting first
};

}  // namespace common
