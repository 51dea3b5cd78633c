#include "merge_review/workspace.h"

#include <system_error>

#include "common/ids.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "git/git_runner.h"
#include "log/logging.h"
#include "process/command_guards.h"
#include "process/path_text.h"
#include "process/stop_gate.h"

namespace merge_review {

namespace fs = std::filesystem;

Result<fs::path> reviews_folder(const fs::path& repo_path) {
  const std::string printed = TRY(git_workspace::run_git(repo_path, {"rev-parse", "--git-dir"}));
  fs::path git_dir(std::string(common::utf8::trim(printed)));
  if (!git_dir.is_absolute()) git_dir = repo_path / git_dir;
  return git_dir / "quillbay" / "merge-reviews";
}

Result<std::pair<std::string, ReviewWorkspace>> create_review_workspace(const std::string& repo_path,
                                                                        const std::string& target_commit) {
  std::string run_id = common::new_uuid_v4();
  const fs::path folder = TRY(reviews_folder(repo_path));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to create " + path_text::quoted(folder) + ": " + common::os_error_text(ec));

  const fs::path worktree = folder / run_id;
  const std::string worktree_text = path_text::lossy(worktree);
  if (fs::symlink_status(worktree, ec).type() != fs::file_type::not_found && !ec) {
    (void)git_workspace::run_git(repo_path, {"worktree", "remove", "--force", worktree_text});
    fs::remove_all(worktree, ec);
  }
  TRY(git_workspace::run_git(repo_path, {"worktree", "add", "--detach", worktree_text, target_commit}));
  return std::pair{std::move(run_id), ReviewWorkspace{repo_path, worktree_text}};
}

void cleanup_review_workspace(std::string_view run_id, const ReviewWorkspace& workspace) {
  // Removing a review's worktree ends work rather than starting it: it goes on while the application
  // stops (the stop ends every review), so a quit leaves no review worktree registered.
  stop_gate::StopsOwnWork own_work;
  // The sandbox folder is named after the run id: only a plain component may name what is deleted.
  if (git_workspace::check_path_component(run_id, "merge review run id")) {
    auto removed = command_guards::cleanup_agent_sandbox(run_id, workspace.worktree_path);
    if (removed && *removed)
      logging::backend_log("[merge-review][" + std::string(run_id) + "][lifecycle] sandbox_removed path=" +
                           path_text::lossy(**removed));
  }
  (void)git_workspace::run_git(workspace.repo_path, {"worktree", "remove", "--force", workspace.worktree_path});
  std::error_code ec;
  fs::remove_all(workspace.worktree_path, ec);
}

}  // namespace merge_review
