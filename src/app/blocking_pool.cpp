#include "app/blocking_pool.h"

#include <exception>
#include <new>
#include <string>

#include "common/owned_threads.h"
#include "log/logging.h"
#include "process/cancellation.h"

namespace app {

namespace {
// The pool whose work the current thread runs; compared by address only.
thread_local const void* tls_current_pool = nullptr;

// Joins every thread of `threads` but the calling one, which cannot join itself: the process's list
// of owned threads takes it, to be joined once it has ended.
void join_all_but_self(std::list<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) common::owned_threads::adopt_self(std::move(t));
    else if (t.joinable()) t.join();
  }
}

// One run_and_wait: where its work stands, under its own lock.
struct HandOver {
  enum class Stage { queued, running, done, dropped, withdrawn };
  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::queued;

  void mark(Stage now) {
    std::lock_guard lock(mutex);
    stage = now;
    changed.notify_all();
  }
};

// Held by the queued task alone, so the task's going without having run (shutdown drops it) is heard.
struct HandOverTicket {
  explicit HandOverTicket(std::shared_ptr<HandOver> hand_over) : state(std::move(hand_over)) {}
  HandOverTicket(const HandOverTicket&) = delete;
  HandOverTicket& operator=(const HandOverTicket&) = delete;
  ~HandOverTicket() {
    std::lock_guard lock(state->mutex);
    if (state->stage != HandOver::Stage::queued) return;
    state->stage = HandOver::Stage::dropped;
    state->changed.notify_all();
  }
  std::shared_ptr<HandOver> state;
};

}  // namespace

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_timeout)
    : shared_(std::make_shared<Shared>(max_threads == 0 ? 1 : max_threads, idle_timeout)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::on_pool_thread() const { return tls_current_pool == shared_.get(); }

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->live;
}

bool BlockingPool::post(std::function<void()> fn) {
  join_retired();
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return false;
  s.queue.push_back(std::move(fn));
  // Every queued item needs a waiting thread of its own, or a new one while under the cap.
  if (s.queue.size() > s.idle && s.live < s.max_threads) {
    auto self = s.threads.emplace(s.threads.end());
    ++s.live;
    *self = std::thread([shared = shared_, self] { work(shared, self); });
  } else {
    s.work_ready.notify_one();
  }
  return true;
}

BlockingPool::Handed BlockingPool::run_and_wait(const std::function<void()>& work) {
  using Stage = HandOver::Stage;
  auto state = std::make_shared<HandOver>();
  auto ticket = std::make_shared<HandOverTicket>(state);
  const bool queued = post([ticket, token = cancellation::current(), &work] {
    HandOver& s = *ticket->state;
    {
      std::lock_guard lock(s.mutex);
      if (s.stage != Stage::queued) return;  // withdrawn: the caller has gone on
      s.stage = Stage::running;
    }
    // Marked done however work ends: the caller waits for it.
    struct Done {
      HandOver& s;
      ~Done() { s.mark(Stage::done); }
    } done{s};
    cancellation::Scope scope(token);
    work();
  });
  if (!queued) return Handed::refused;
  ticket.reset();  // the task holds the ticket alone

  cancellation::Wake wake(state->mutex, state->changed);  // before the lock: a cancel takes it too
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] {
    return state->stage == Stage::done || state->stage == Stage::dropped ||
           (state->stage == Stage::queued && wake.cancelled());
  });
  switch (state->stage) {
    case Stage::done: return Handed::ran;
    case Stage::queued: state->stage = Stage::withdrawn; return Handed::withdrawn;
    default: return Handed::refused;
  }
}

void BlockingPool::work(const std::shared_ptr<Shared>& shared, ThreadList::iterator self) {
  Shared& s = *shared;
  tls_current_pool = &s;
  std::unique_lock lock(s.mutex);
  while (!s.stopping) {
    if (s.queue.empty()) {
      ++s.idle;
      bool woken = s.work_ready.wait_for(lock, s.idle_timeout, [&] { return s.stopping || !s.queue.empty(); });
      --s.idle;
      if (!woken) break;  // idle for the whole idle time: retire
      continue;
    }
    std::function<void()> fn = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (const std::bad_alloc&) {
      logging::backend_log("[Runtime] a blocking task failed: it ran out of memory");
    } catch (const std::exception& e) {
      logging::backend_log(std::string("[Runtime] a blocking task failed: ") + e.what());
    } catch (...) {
      logging::backend_log("[Runtime] a blocking task failed");
    }
    // What the task captured goes away before the thread looks for more work. That can release
    // the last owner of the pool itself, which is why this thread holds its own share of `s`.
    fn = nullptr;
    lock.lock();
  }
  --s.live;
  if (!s.stopping) s.retired.push_back(self);  // once stopping, shutdown() joins every thread itself
}

void BlockingPool::join_retired() {
  ThreadList done;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto it : shared_->retired) done.splice(done.end(), shared_->threads, it);
    shared_->retired.clear();
  }
  join_all_but_self(done);
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  ThreadList all;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
    all.splice(all.end(), shared_->threads);
    shared_->retired.clear();  // their iterators now point into `all`, which is joined below
    shared_->work_ready.notify_all();
  }
  dropped.clear();  // outside the lock: destroying a task may run arbitrary code
  join_all_but_self(all);
}

}  // namespace app
