// Counting this process's threads, to check that the threads a test started are gone, joined, when
// the test is: a thread still ending while the process exits leaves its per-thread state (a
// library's, such as OpenSSL's error queue) to the leak checker, and only on a slow turn.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/owned_threads.h"
#include "support/eventually.h"

namespace test_support {

// The first line of a small file under /proc, or "" when it cannot be read.
inline std::string proc_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// This process's own threads now, as the system lists them (a thread is listed until it has been
// joined or, detached, has ended). Threads a library names for itself (GLib's main loop, D-Bus and
// pool threads, which the keyring starts) are the library's and may live as long as the process:
// only those that carry the process's own name count.
inline size_t live_thread_count() {
  const std::string own_name = proc_line("/proc/self/comm");
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
    if (proc_line(it->path() / "comm") == own_name) ++count;
  return count;
}

// Whether the thread of this process with id tid (gettid) is asleep in a wait: its state is 'S' in
// the system's table.
inline bool thread_sleeps(pid_t tid) {
  const std::string stat = proc_line("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 4, ") S ") == 0;
}

// State a thread holds until its exit releases it, as a library's per-thread state is (a thread key's
// destructor, where OpenSSL frees its error queue). The release holds the exit a moment, so a thread
// let go of unjoined is still ending when a test looks right after the join that should have waited.
class PerThreadState {
 public:
  // Gives the calling thread its state.
  void hold_on_this_thread() const { ::pthread_setspecific(key(), new std::shared_ptr<std::atomic<bool>>(released_)); }
  // Whether the thread's exit has released it.
  bool released() const { return *released_; }

 private:
  // One key for the process, never deleted: a thread's exit may release its state after the test.
  static pthread_key_t key() {
    static const pthread_key_t key = [] {
      pthread_key_t made;
      ::pthread_key_create(&made, [](void* value) {
        auto* released = static_cast<std::shared_ptr<std::atomic<bool>>*>(value);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        **released = true;
        delete released;
      });
      return made;
    }();
    return key;
  }
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// A fixture's first base: once the fixture is gone (its members, and with them the runtimes and
// servers it held), every thread the test started has been joined, those the process's list of owned
// threads holds included (common/owned_threads.h); none is left to end on its own.
class ThreadsEndWithTheTest {
 public:
  ThreadsEndWithTheTest() : before_(live_thread_count()) {}
  ~ThreadsEndWithTheTest() {
    EXPECT_TRUE(common::owned_threads::join_all(kPatience)) << "a thread the test started is still running";
    // The system lists a joined thread a moment longer.
    EXPECT_TRUE(eventually([&] { return live_thread_count() <= before_; }))
        << "threads the test started are still there after it";
  }
  ThreadsEndWithTheTest(const ThreadsEndWithTheTest&) = delete;
  ThreadsEndWithTheTest& operator=(const ThreadsEndWithTheTest&) = delete;

 private:
  size_t before_;
};

}  // namespace test_support
