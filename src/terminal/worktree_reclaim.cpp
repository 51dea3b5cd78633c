/*
 * Goes through the terminal worktree folders under the managed base and returns how many were
 * removed. The folders are collected into a list before the first one is touched, so a removal
 * cannot disturb the directory walk. Each folder then takes the same steps in order: stop leftover
 * process groups, check that nothing works there, find the owning repository, clean up. A folder
 * that fails a step does not end the loop.
 */
#include "terminal/worktree_reclaim.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/utf8.h"
#include "git/git_runner.h"
#include "git/terminal_worktree.h"
#include "git/worktree_layout.h"
#include "log/logging.h"
#include "process/gone_instance_groups.h"
#include "process/path_text.h"
#include "process/process_table.h"

namespace terminal {

namespace fs = std::filesystem;

namespace {

// A link to a directory has the type symlink here and a missing path has not_found, so both give
// false.
bool is_plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

// Every <base>/<key>/terminals/<name> folder, links never followed.
std::vector<fs::path> terminal_worktree_folders(const fs::path& base) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& key : fs::directory_iterator(base, ec)) {
    const fs::path terminals = key.path() / "terminals";
    if (!is_plain_directory(key.path()) || !is_plain_directory(terminals)) continue;
    std::error_code inner;
    for (const auto& entry : fs::directory_iterator(terminals, inner))
      if (is_plain_directory(entry.path())) out.push_back(entry.path());
  }
  return out;
}

// The repository whose worktree this is: the folder holding its common git folder ("<repo>/.git").
Result<std::string> owning_repository(const fs::path& worktree) {
  const std::string printed = TRY(git_workspace::run_git(worktree, {"rev-parse", "--git-common-dir"}));
  fs::path common(std::string(common::utf8::trim(printed)));
  // Git may print the folder relative to where it ran, so a relative answer is completed with the
  // worktree.
  if (!common.is_absolute()) common = worktree / common;
  common = common.lexically_normal();
  // A trailing slash survives normalising: /r/.git/ has an empty filename, and its parent path is
  // /r/.git.
  if (common.filename().empty()) common = common.parent_path();
  if (common.filename() != ".git") return fail("its git folder " + path_text::quoted(common) + " is not a checkout's");
  return path_text::lossy(common.parent_path());
}

void skipped(const fs::path& path, const std::string& why) {
  logging::backend_log("[TERMINAL_WORKTREE] event=startup_reclaim.skipped path=" + path_text::lossy(path) +
                       " err=" + why);
}

}  // namespace

uint64_t reclaim_terminal_worktrees(const fs::path& data_dir) {
  auto base = git_workspace::managed_worktree_base();
  if (!base) return 0;
  uint64_t removed = 0;
  for (const fs::path& folder : terminal_worktree_folders(*base)) {
    (void)gone_instance_groups::stop_groups_working_in(data_dir, folder);
    // A shell of a live instance (or anything else of the user's) still works there.
    if (process_table::any_process_works_in(folder)) continue;
    auto repo = owning_repository(folder);
    if (!repo) {
      skipped(folder, repo.error());
      continue;
    }
    auto cleaned = git_workspace::cleanup_terminal_worktree(*repo, folder.filename().string(), path_text::lossy(folder));
    // A clean-up that succeeds but keeps the worktree is neither logged nor counted.
    if (!cleaned) skipped(folder, cleaned.error());
    else if (cleaned->outcome == git_workspace::TerminalWorktreeCleanup::Outcome::Removed) ++removed;
  }
  return removed;
}

}  // namespace terminal
