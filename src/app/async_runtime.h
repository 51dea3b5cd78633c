// The shared asynchronous runtime: a multi-threaded executor for tasks, timers and loopback
// servers, and a separate pool for work that blocks (child processes, the keychain, network calls,
// git, the store). Nothing that blocks runs on the executor's threads: it is handed to the pool.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/blocking_pool.h"
#include "common/result.h"
#include "process/cancellation.h"

namespace app {

class AsyncRuntime {
 public:
  // The blocking pool's cap and how long one of its threads waits for work before it retires.
  static constexpr unsigned kMaxBlockingThreads = 64;
  static constexpr std::chrono::milliseconds kBlockingIdleTimeout{10'000};

  // worker_threads 0 means one per core (at least 2).
  explicit AsyncRuntime(unsigned worker_threads = 0, unsigned max_blocking_threads = kMaxBlockingThreads,
                        std::chrono::milliseconds blocking_idle_timeout = kBlockingIdleTimeout);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // The executor that runs tasks, timers and loopback servers.
  boost::asio::io_context& io() { return io_; }

  // Runs fn as a detached task on the worker threads.
  void spawn(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

  // Runs fn on the blocking pool and waits for it; on a blocking thread already, fn runs right there
  // (waiting for another blocking thread could exhaust the pool). An exception thrown by fn is the
  // worker failing: the result is "{task_name} task failed: task {id} panicked with message {what}",
  // or "{task_name} task failed: task {id} ran out of memory" for a std::bad_alloc.
  // After shutdown, or when shutdown drops fn before it started, the result is
  // "{task_name} task failed: the runtime is shutting down".
  // fn runs under the calling thread's cancellation (process/cancellation.h); when that is cancelled
  // while fn still waits for a thread of a full pool, fn never runs and the result is
  // cancellation::kCancelled at once.
  template <class T>
  Result<T> run_blocking(const std::string& task_name, std::function<Result<T>()> fn) {
    uint64_t id = next_task_id_.fetch_add(1);
    auto guarded = [this, id, &task_name, &fn]() -> Result<T> {
      ThreadMark mark(this);
      try {
        return fn();
      } catch (const std::bad_alloc&) {
        return fail(task_name + " task failed: task " + std::to_string(id) + " ran out of memory");
      } catch (const std::exception& e) {
        return fail(task_name + " task failed: task " + std::to_string(id) + " panicked with message " + e.what());
      } catch (...) {
        return fail(task_name + " task failed: task " + std::to_string(id) + " panicked");
      }
    };
    if (blocking_.on_pool_thread()) return guarded();
    std::optional<Result<T>> result;
    switch (blocking_.run_and_wait([&] { result.emplace(guarded()); })) {
      case BlockingPool::Handed::ran: return std::move(*result);  // guarded returns whatever fn does
      case BlockingPool::Handed::withdrawn: return fail(std::string(cancellation::kCancelled));
      case BlockingPool::Handed::refused: break;
    }
    return fail(task_name + " task failed: the runtime is shutting down");
  }

  // Runs fn on the blocking pool without waiting. Once shutdown has begun fn is dropped and the
  // result is false.
  bool spawn_blocking(std::function<void()> fn) {
    return blocking_.post([this, fn = std::move(fn)] {
      ThreadMark mark(this);
      fn();
    });
  }

  // Blocking threads alive now (they start on demand and retire when idle).
  size_t blocking_thread_count() const { return blocking_.thread_count(); }

  // True on the runtime's own worker and blocking threads, where shutdown() must not run (a thread
  // cannot join itself).
  bool on_runtime_thread() const;

  // Stops accepting work, drops what has not started, waits for what has and joins every thread.
  // Idempotent; called by the destructor.
  void shutdown();

 private:
  // Marks the current thread as one of this runtime's while it runs runtime work.
  struct ThreadMark {
    explicit ThreadMark(const AsyncRuntime* runtime);
    ~ThreadMark();
    const AsyncRuntime* previous;
  };

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::atomic<uint64_t> next_task_id_{1};
  std::atomic<bool> stopped_{false};
};

}  // namespace app
