#include "app/blocking_pool.h"

#include <exception>
#include <string>

#include "log/logging.h"

namespace app {

namespace {
thread_local const BlockingPool* tls_current_pool = nullptr;
}  // namespace

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::on_pool_thread() const { return tls_current_pool == this; }

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool BlockingPool::post(std::function<void()> fn) {
  join_retired();
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(fn));
  // Every queued item needs a waiting thread of its own, or a new one while under the cap.
  if (queue_.size() > idle_ && live_ < max_threads_) {
    auto self = threads_.emplace(threads_.end());
    ++live_;
    *self = std::thread([this, self] { work(self); });
  } else {
    work_ready_.notify_one();
  }
  return true;
}

void BlockingPool::work(ThreadList::iterator self) {
  tls_current_pool = this;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      ++idle_;
      bool woken = work_ready_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken) break;  // idle for the whole idle time: retire
      continue;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      logging::backend_log(std::string("[Runtime] a blocking task failed: ") + e.what());
    } catch (...) {
      logging::backend_log("[Runtime] a blocking task failed");
    }
    fn = nullptr;  // what the task captured goes away before the thread looks for more work
    lock.lock();
  }
  --live_;
  if (!stopping_) retired_.push_back(self);  // once stopping, shutdown() joins every thread itself
}

void BlockingPool::join_retired() {
  ThreadList done;
  {
    std::lock_guard lock(mutex_);
    for (auto it : retired_) done.splice(done.end(), threads_, it);
    retired_.clear();
  }
  for (auto& t : done) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  ThreadList all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    all.splice(all.end(), threads_);
    retired_.clear();  // their iterators now point into `all`, which is joined below
    work_ready_.notify_all();
  }
  dropped.clear();  // outside the lock: destroying a task may run arbitrary code
  for (auto& t : all) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
}

}  // namespace app
