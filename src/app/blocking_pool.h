// The pool for work that blocks (child processes, git, the keychain, network calls, the store).
// Threads start only when work arrives and no thread is free, up to a cap; beyond the cap work
// waits its turn in arrival order. A thread that has found no work for the idle time retires, so
// an idle application holds no blocking threads at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace app {

class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_timeout);
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues fn. Returns false, dropping fn, once shutdown has begun. An exception escaping fn is
  // written to the back-end log; the thread goes on.
  bool post(std::function<void()> fn);

  // Stops taking work, drops the work that has not started, waits for the work that has and joins
  // every thread. Idempotent. On one of the pool's own threads, that thread is left to finish on
  // its own (a thread cannot join itself).
  void shutdown();

  // True on a thread of this pool.
  bool on_pool_thread() const;

  // Threads alive now (running work, idle or retiring).
  size_t thread_count() const;

 private:
  using ThreadList = std::list<std::thread>;

  void work(ThreadList::iterator self);
  // Joins the threads that have retired; called without the lock held.
  void join_retired();

  const unsigned max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> queue_;
  ThreadList threads_;                           // every thread not yet joined
  std::vector<ThreadList::iterator> retired_;    // finished their loop, waiting to be joined
  size_t live_ = 0;                              // threads still in their loop
  size_t idle_ = 0;                              // threads waiting for work
  bool stopping_ = false;
};

}  // namespace app
