// Per-repository locks: the operations that change a repository's worktrees and agent refs (worktree
// create/finalize/cleanup/reconcile, merge finalisation, the base ref, terminal worktrees) run one at
// a time per repository within this process. Other processes running git are not excluded.
//
// The lock key is the canonical path of the directory the caller names (the path as given when it
// cannot be canonicalised). A repository mutex is not re-entrant: a locked body must not enter a
// locked section of the same repository again. A body that throws poisons the mutex; every later
// section of that repository then fails with "poisoned lock: another task failed inside".
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "process/cancellation.h"
#include "process/stop_gate.h"

namespace git_workspace {

// The right to run in one repository: one holder at a time. Unlike a plain mutex, a wait for it
// ends on the waiting thread's cancellation (process/cancellation.h), woken by the cancel itself, so
// a stopped run's set-up never waits for another operation's git to end. A holder that unwinds by an
// exception poisons it: every later lock fails with common::kPoisonedLockMessage.
class RepoMutex {
 public:
  // The right to run, given back when it goes.
  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class RepoMutex;
    explicit Hold(RepoMutex* owner);
    RepoMutex* owner_;
    int exceptions_at_entry_;
  };

  // Waits for the right. Fails with the poison text when the mutex is (or becomes) poisoned, and
  // with cancellation::kCancelled, holding nothing, when the calling thread's cancellation is
  // cancelled before the right is granted (at once when it is cancelled already).
  Result<Hold> lock();

 private:
  void release(bool poison);

  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool poisoned_ = false;
};

// The lock key of a path: canonical when possible, else as given; invalid UTF-8 replaced.
std::string repo_lock_key(const std::filesystem::path& repo_path);

// The repository's mutex, created on first use and kept for the life of the process. The table's
// own mutex is released before this returns, so it is never held while git runs.
Result<std::shared_ptr<RepoMutex>> repo_git_lock(const std::filesystem::path& repo_path);

// Writes "[AGENT_WORKTREE] event=repo_scheduler.enter repo={} operation={}".
void log_repo_scheduler_enter(std::string_view repo_path, std::string_view operation);
// Writes "[AGENT_WORKTREE] event=repo_scheduler.exit repo={} operation={} ok={true|false}".
void log_repo_scheduler_exit(std::string_view repo_path, std::string_view operation, bool ok);

// Writes "[AGENT_WORKTREE] event=repo_scheduler.left_for_next_start repo={} operation={}".
void log_repo_scheduler_left_for_next_start(std::string_view repo_path, std::string_view operation);

// Runs body while holding the repository's mutex, between an enter and an exit log line (the repo
// in the lines is repo_path exactly as given). body returns a Result<T>; its outcome is returned
// unchanged. Failing to get or lock the mutex logs nothing. Once the application's stop has begun a
// body that was waiting for the mutex does not run: the call fails with the stop's text
// (process/stop_gate.h) and logs "[AGENT_WORKTREE] event=repo_scheduler.left_for_next_start
// repo={} operation={}", so what was queued is left for the next start. In the same way a body does
// not run once the calling thread's cancellation (process/cancellation.h) is cancelled: the call
// fails with its text, also while it still waits for the mutex (the cancel ends that wait).
template <class Body>
std::invoke_result_t<Body&> with_repo_git_lock(std::string_view repo_path, std::string_view operation, Body&& body) {
  auto handle = repo_git_lock(std::filesystem::path(repo_path));
  if (!handle) return fail(handle.error());
  auto guard = (*handle)->lock();
  if (!guard) return fail(guard.error());
  if (auto open = stop_gate::check_open(); !open) {
    log_repo_scheduler_left_for_next_start(repo_path, operation);
    return fail(open.error());
  }
  TRY(cancellation::check_current());
  log_repo_scheduler_enter(repo_path, operation);
  auto outcome = body();
  log_repo_scheduler_exit(repo_path, operation, outcome.has_value());
  return outcome;
}

}  // namespace git_workspace
