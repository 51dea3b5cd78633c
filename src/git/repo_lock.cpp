/*
 * Hands out one RepoMutex per canonical directory from a process-wide table and lets one holder at
 * a time run. The right to run is the flag held_, not the std::mutex, which is locked only while
 * the flags are read or changed; waiting can therefore end on a cancel. A Hold gives the right
 * back in its destructor and poisons the mutex when an exception is unwinding it.
 */
#include "git/repo_lock.h"

#include <exception>
#include <system_error>
#include <unordered_map>

#include "git/git_log.h"
#include "git/repo_identity.h"

namespace git_workspace {

namespace {

using LockTable = std::unordered_map<std::string, std::shared_ptr<RepoMutex>>;

// REPO_GIT_LOCKS: one per process, created on first use, only ever grows.
common::PoisonMutex<LockTable>& repo_git_locks() {
  static common::PoisonMutex<LockTable> table;
  return table;
}

}  // namespace

// The count is kept because a Hold may be made while another exception is already unwinding: 1 at
// entry and 1 at the end is no failure of this body, 2 at the end is.
RepoMutex::Hold::Hold(RepoMutex* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

RepoMutex::Hold::~Hold() {
  // A moved-from Hold has no owner and releases nothing.
  if (owner_) owner_->release(std::uncaught_exceptions() > exceptions_at_entry_);
}

Result<RepoMutex::Hold> RepoMutex::lock() {
  // Made before the mutex is taken and dropped after it is released: a cancel takes it too.
  cancellation::Wake wake(mutex_, released_);
  {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_ || poisoned_ || wake.cancelled(); });
    // Poison is tested first, so it is the error reported when the wait is cancelled as well. Both
    // failures return before held_ is set.
    if (poisoned_) return fail(std::string(common::kPoisonedLockMessage));
    if (wake.cancelled()) return fail(std::string(cancellation::kCancelled));
    held_ = true;
  }
  return Hold(this);
}

void RepoMutex::release(bool poison) {
  std::lock_guard lock(mutex_);
  held_ = false;
  // Nothing resets this flag, so the poison lasts as long as the mutex.
  if (poison) poisoned_ = true;
  // Every waiter looks: one that a cancel ended must not take another's turn.
  released_.notify_all();
}

std::string repo_lock_key(const std::filesystem::path& repo_path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(repo_path, ec);
  return path_text(ec ? repo_path : canonical);
}

Result<std::shared_ptr<RepoMutex>> repo_git_lock(const std::filesystem::path& repo_path) {
  std::string key = repo_lock_key(repo_path);
  auto table = TRY(repo_git_locks().lock());
  // The first use inserts a null pointer, filled on the next line. The table stays locked
  // throughout, so two first callers get the same mutex.
  auto& entry = (*table)[key];
  if (!entry) entry = std::make_shared<RepoMutex>();
  return entry;
}

void log_repo_scheduler_enter(std::string_view repo_path, std::string_view operation) {
  write_log_line("[AGENT_WORKTREE] event=repo_scheduler.enter repo=" + std::string(repo_path) +
                 " operation=" + std::string(operation));
}

void log_repo_scheduler_left_for_next_start(std::string_view repo_path, std::string_view operation) {
  write_log_line("[AGENT_WORKTREE] event=repo_scheduler.left_for_next_start repo=" + std::string(repo_path) +
                 " operation=" + std::string(operation));
}

// A body that throws skips this call in with_repo_git_lock, leaving an enter line with no exit
// line.
void log_repo_scheduler_exit(std::string_view repo_path, std::string_view operation, bool ok) {
  write_log_line("[AGENT_WORKTREE] event=repo_scheduler.exit repo=" + std::string(repo_path) +
                 " operation=" + std::string(operation) + " ok=" + (ok ? "true" : "false"));
}

}  // namespace git_workspace
