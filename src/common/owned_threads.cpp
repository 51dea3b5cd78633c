#include "common/owned_threads.h"

#include <cassert>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace common::owned_threads {
namespace {

struct Entry {
  std::thread thread;
  bool ended = false;
};

// The process's list. It is never destroyed: a thread still ending while the process exits must
// not find it gone.
struct Threads {
  std::mutex mutex;
  std::condition_variable ended;
  std::list<Entry> entries;

  static Threads& instance() {
    static auto* threads = new Threads;
    return *threads;
  }

  // Joins and drops the entries whose bodies have returned (their threads end at once after).
  void join_ended_locked() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      it->thread.join();
      it = entries.erase(it);
    }
  }
};

// Marks an adopted thread's entry ended when the thread's own thread-local objects go, after its
// function has returned.
struct AdoptedEnd {
  Threads* threads = nullptr;
  std::list<Entry>::iterator entry;
  ~AdoptedEnd() {
    if (!threads) return;
    std::lock_guard lock(threads->mutex);
    entry->ended = true;
    threads->ended.notify_all();
  }
};
thread_local AdoptedEnd tls_adopted_end;

}  // namespace

void start(std::function<void()> body) {
  Threads& threads = Threads::instance();
  std::lock_guard lock(threads.mutex);
  threads.join_ended_locked();
  auto entry = threads.entries.emplace(threads.entries.end());
  try {
    // The body marks its own entry ended; it waits for the lock, so for the entry's thread to be set.
    entry->thread = std::thread([&threads, entry, body = std::move(body)] {
      struct MarkEnded {
        Threads& threads;
        std::list<Entry>::iterator entry;
        ~MarkEnded() {
          std::lock_guard lock(threads.mutex);
          entry->ended = true;
          threads.ended.notify_all();
        }
      } mark{threads, entry};
      body();
    });
  } catch (...) {
    threads.entries.erase(entry);
    throw;
  }
}

void adopt_self(std::thread self) {
  assert(self.get_id() == std::this_thread::get_id());
  Threads& threads = Threads::instance();
  std::lock_guard lock(threads.mutex);
  threads.join_ended_locked();
  auto entry = threads.entries.emplace(threads.entries.end());
  entry->thread = std::move(self);
  tls_adopted_end.threads = &threads;
  tls_adopted_end.entry = entry;
}

bool join_all(std::chrono::milliseconds bound) {
  Threads& threads = Threads::instance();
  std::unique_lock lock(threads.mutex);
  const bool all_ended = threads.ended.wait_for(lock, bound, [&] {
    for (const auto& entry : threads.entries)
      if (!entry.ended) return false;
    return true;
  });
  threads.join_ended_locked();
  return all_ended;
}

}  // namespace common::owned_threads
