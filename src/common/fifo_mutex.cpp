#include "common/fifo_mutex.h"

namespace common {

// Lives on the waiting caller's stack until its turn comes.
struct FifoMutex::Waiter {
  std::condition_variable turn;
  bool granted = false;  // guarded by state_
};

void FifoMutex::lock() {
  std::unique_lock lock(state_);
  // Held is false only while nobody waits: unlock() hands the mutex on without letting go of it.
  if (!held_) {
    held_ = true;
    return;
  }
  Waiter me;
  waiters_.push_back(&me);
  me.turn.wait(lock, [&] { return me.granted; });
}

void FifoMutex::unlock() {
  std::lock_guard lock(state_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  // Under state_: the waiter cannot see its turn, return and take its condition variable with it
  // before this call is done with it.
  next->turn.notify_one();
}

size_t FifoMutex::waiting() const {
  std::lock_guard lock(state_);
  return waiters_.size();
}

}  // namespace common
