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
#include <memory>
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

  // How run_and_wait ended.
  enum class Handed {
    ran,        // work ran (an exception escaping it is logged as post says)
    refused,    // shutdown had begun, or dropped work before it started
    withdrawn,  // the caller's cancellation came while work still waited for a thread: it never runs
  };
  // Queues work and waits for it. work runs on a pool thread under the calling thread's cancellation
  // (process/cancellation.h), and the wait ends at once when that cancellation comes before work has
  // started (woken by the cancel); once it has started, the wait is for its end. work may use the
  // caller's stack: it is never run after this returns. Not for the pool's own threads, which would
  // wait on themselves when the pool is full (run the work in place there).
  Handed run_and_wait(const std::function<void()>& work);

  // Stops taking work, drops the work that has not started, waits for the work that has and joins
  // every thread. Idempotent. On one of the pool's own threads, that thread is left to finish on
  // its own (a thread cannot join itself); the pool may then be destroyed while that thread is
  // still unwinding its task.
  void shutdown();

  // True on a thread of this pool.
  bool on_pool_thread() const;

  // Threads alive now (running work, idle or retiring).
  size_t thread_count() const;

 private:
  using ThreadList = std::list<std::thread>;

  // Everything a worker thread touches. Each worker holds a share of it, so a worker left to
  // finish on its own after shutdown never reaches into a destroyed pool.
  struct Shared {
    Shared(unsigned max_threads, std::chrono::milliseconds idle_timeout)
        : max_threads(max_threads), idle_timeout(idle_timeout) {}
    const unsigned max_threads;
    const std::chrono::milliseconds idle_timeout;

    mutable std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<std::function<void()>> queue;
    ThreadList threads;                         // every thread not yet joined
    std::vector<ThreadList::iterator> retired;  // finished their loop, waiting to be joined
    size_t live = 0;                            // threads still in their loop
    size_t idle = 0;                            // threads waiting for work
    bool stopping = false;
  };

  static void work(const std::shared_ptr<Shared>& shared, ThreadList::iterator self);
  // Joins the threads that have retired; called without the lock held.
  void join_retired();

  std::shared_ptr<Shared> shared_;
};

}  // namespace app
