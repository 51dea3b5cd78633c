#include "git/terminal_worktree.h"

#include <filesystem>

#include "common/path_exists.h"
#include "git/git_log.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/repo_identity.h"
#include "git/repo_lock.h"
#include "git/scaffolding.h"
#include "git/worktree_config.h"
#include "git/worktree_layout.h"

namespace git_workspace {

using common::exists_following_links;

namespace {

namespace fs = std::filesystem;

// Drops the records of worktrees whose folders are gone; a failure leaves stale records only.
void prune_worktree_records(const fs::path& root) { (void)run_git_with_status(root, {"worktree", "prune"}); }

Status add_detached(const fs::path& root, const std::string& path_text, const std::string& commit_id) {
  TRY(run_git(root, {"worktree", "add", "--detach", path_text, commit_id}));
  return {};
}

// Puts a detached worktree of commit_id at path (creating, reusing or rebuilding it) and answers
// whether the one already there was reused. Runs under the repository lock.
Result<bool> place_worktree_locked(const fs::path& root, const fs::path& path, const std::string& commit_id) {
  const std::string text = path_text(path);
  if (!exists_following_links(path)) {
    prune_worktree_records(root);  // a registered folder deleted by hand would block the add
    TRY(add_detached(root, text, commit_id));
    return false;
  }
  if (!TRY(is_registered_worktree_path(root, path)))
    return fail("Managed terminal path exists but is not a registered Git worktree: " + text);
  if (TRY(normalize_commit(path, "HEAD")) == commit_id) return true;
  // The user moved its HEAD in the terminal: rebuild it only when that loses nothing.
  if (!TRY(terminal_worktree_changed_files(text)).empty())
    return fail("Terminal worktree " + text + " has moved from commit " + commit_id +
                " and has uncommitted changes; it was preserved.");
  TRY(run_git(root, {"worktree", "remove", "--force", text}));
  TRY(add_detached(root, text, commit_id));
  return false;
}

}  // namespace

Result<std::vector<std::string>> terminal_worktree_changed_files(std::string_view worktree_path) {
  // Names outside ASCII are shown as they are, not as git's octal escapes.
  return non_blank_lines(TRY(run_git(fs::path(worktree_path), {"-c", "core.quotePath=false", "status", "--porcelain",
                                                               "--untracked-files=all"})));
}

Result<TerminalWorktreeInfo> prepare_terminal_worktree(std::string_view repo_path, std::string_view commit) {
  const std::string root_text = TRY(canonical_repo_root(fs::path(repo_path)));
  const fs::path root(root_text);
  const std::string first_id = TRY(normalize_commit(root, commit));
  // The settings of the repository itself, even when repo_path names a folder inside it.
  const auto config = TRY(worktree_config::load_agent_worktree_config(root));

  return with_repo_git_lock(root_text, "terminal_worktree_prepare", [&]() -> Result<TerminalWorktreeInfo> {
    // Resolved again under the lock: the name may have moved while waiting for it.
    TerminalWorktreeInfo info;
    info.repo_root = root_text;
    info.commit_sha = TRY(normalize_commit(root, first_id));
    const fs::path path = TRY(terminal_worktree_root(root)) / info.commit_sha;
    info.worktree_path = path_text(path);
    info.reused = TRY(place_worktree_locked(root, path, info.commit_sha));
    // Every pass, reuse included: the settings or the main checkout's folders may have changed.
    (void)TRY(link_dependencies(root, path, config));
    TRY(copy_env_files(root, path, config));
    write_log_line("[TERMINAL_WORKTREE] event=ready repo=" + root_text + " commit=" + info.commit_sha +
                   " path=" + info.worktree_path + " reused=" + (info.reused ? "true" : "false"));
    return info;
  });
}

Result<TerminalWorktreeCleanup> cleanup_terminal_worktree(std::string_view repo_path, std::string_view commit,
                                                          std::string_view worktree_path) {
  const std::string root_text = TRY(canonical_repo_root(fs::path(repo_path)));
  const fs::path root(root_text);
  const std::string given(worktree_path);

  return with_repo_git_lock(root_text, "terminal_worktree_cleanup", [&]() -> Result<TerminalWorktreeCleanup> {
    const std::string id = TRY(normalize_commit(root, commit));
    // Only the managed place of this repository and commit may be removed. The check is lexical
    // and comes before anything is run or created: a path through ".." or a link never matches.
    const fs::path expected = TRY(terminal_worktree_root_path(root)) / id;
    if (!same_path_components(fs::path(given), expected))
      return fail("Refusing to remove terminal worktree outside its managed path: " + given);

    if (!exists_following_links(expected)) {
      prune_worktree_records(root);
      return TerminalWorktreeCleanup{};
    }
    if (!TRY(is_registered_worktree_path(root, expected)))
      return fail("Refusing to remove unregistered terminal directory: " + path_text(expected));

    auto changed = TRY(terminal_worktree_changed_files(given));
    if (!changed.empty()) {
      write_log_line("[TERMINAL_WORKTREE] event=cleanup.retained_dirty repo=" + root_text + " commit=" + id +
                     " path=" + given + " changed_count=" + std::to_string(changed.size()));
      return TerminalWorktreeCleanup{TerminalWorktreeCleanup::Outcome::RetainedDirty, std::move(changed)};
    }
    TRY(run_git(root, {"worktree", "remove", "--force", given}));
    prune_worktree_records(root);
    write_log_line("[TERMINAL_WORKTREE] event=cleanup.removed repo=" + root_text + " commit=" + id +
                   " path=" + given);
    return TerminalWorktreeCleanup{};
  });
}

}  // namespace git_workspace
