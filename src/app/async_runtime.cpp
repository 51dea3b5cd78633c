/*
 * Runs the executor's loop on a set of worker threads and records in a thread-local pointer which
 * runtime the current thread is working for. Shutdown stops the loop, joins the workers and then
 * closes the blocking pool.
 */
#include "app/async_runtime.h"

#include <algorithm>

#include "common/owned_threads.h"

namespace app {

namespace {
thread_local const AsyncRuntime* tls_current_runtime = nullptr;
}  // namespace

AsyncRuntime::ThreadMark::ThreadMark(const AsyncRuntime* runtime) : previous(tls_current_runtime) {
  tls_current_runtime = runtime;
}
AsyncRuntime::ThreadMark::~ThreadMark() { tls_current_runtime = previous; }

bool AsyncRuntime::on_runtime_thread() const { return tls_current_runtime == this; }

AsyncRuntime::AsyncRuntime(unsigned worker_threads, unsigned max_blocking_threads,
                           std::chrono::milliseconds blocking_idle_timeout)
    : work_(boost::asio::make_work_guard(io_)), blocking_(max_blocking_threads, blocking_idle_timeout) {
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 2 covers that too.
  if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i)
    workers_.emplace_back([this] {
      ThreadMark mark(this);
      io_.run();
    });
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::shutdown() {
  if (stopped_.exchange(true)) return;
  work_.reset();
  // stop() makes run() return without starting handlers still queued. Releasing the work guard
  // alone would let them all run first.
  io_.stop();
  for (auto& t : workers_) {
    // A thread cannot join itself: the process's list of owned threads joins it once it has ended.
    if (t.get_id() == std::this_thread::get_id()) common::owned_threads::adopt_self(std::move(t));
    else if (t.joinable()) t.join();
  }
  blocking_.shutdown();
}

}  // namespace app
