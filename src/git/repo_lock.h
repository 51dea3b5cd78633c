// Per-repository locks: the operations that change a repository's worktrees and agent refs (worktree
// create/finalize/cleanup/reconcile, merge finalisation, the base ref, terminal worktrees) run one at
// a time per repository within this process. Other processes running git are not excluded.
//
// The lock key is the canonical path of the directory the caller names (the path as given when it
// cannot be canonicalised). A repository mutex is not re-entrant: a locked body must not enter a
// locked section of the same repository again. A body that throws poisons the mutex; every later
// section of that repository then fails with "poisoned lock: another task failed inside".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "process/cancellation.h"
#include "process/stop_gate.h"

namespace git_workspace {

// Guards no data, only the right to run.
struct RepoRunRight {};
using RepoMutex = common::PoisonMutex<RepoRunRight>;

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
// fails with its text.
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
