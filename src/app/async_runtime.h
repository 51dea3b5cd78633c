// The shared asynchronous runtime: a multi-threaded executor for tasks and timers, and a separate
// pool for work that blocks (child processes, the keychain, network calls, git).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace app {

class AsyncRuntime {
 public:
  // worker_threads 0 means one per core (at least 2).
  explicit AsyncRuntime(unsigned worker_threads = 0, unsigned blocking_threads = 64);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // The executor that runs tasks, timers and loopback servers.
  boost::asio::io_context& io() { return io_; }

  // Runs fn as a detached task on the worker threads.
  void spawn(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

  // Runs fn on the blocking pool and waits for it. An exception thrown by fn is the worker
  // failing: the result is "{task_name} task failed: task {id} panicked with message {what}".
  template <class T>
  Result<T> run_blocking(const std::string& task_name, std::function<Result<T>()> fn) {
    uint64_t id = next_task_id_.fetch_add(1);
    std::promise<Result<T>> done;
    auto future = done.get_future();
    boost::asio::post(blocking_, [this, &done, fn = std::move(fn), id, &task_name] {
      ThreadMark mark(this);
      try {
        done.set_value(fn());
      } catch (const std::exception& e) {
        done.set_value(fail(task_name + " task failed: task " + std::to_string(id) + " panicked with message " +
                            e.what()));
      } catch (...) {
        done.set_value(fail(task_name + " task failed: task " + std::to_string(id) + " panicked"));
      }
    });
    return future.get();
  }

  // Runs fn on the blocking pool without waiting.
  void spawn_blocking(std::function<void()> fn) {
    boost::asio::post(blocking_, [this, fn = std::move(fn)] {
      ThreadMark mark(this);
      fn();
    });
  }

  // True on the runtime's own worker and blocking threads, where shutdown() must not run (a thread
  // cannot join itself).
  bool on_runtime_thread() const;

  // Stops accepting work and joins every thread. Called by the destructor.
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
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::atomic<uint64_t> next_task_id_{1};
  std::atomic<bool> stopped_{false};
};

}  // namespace app
