#include "git/repo_setup.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/utf8.h"
#include "git/agent_worktree.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/repo_identity.h"
#include "git/repo_lock.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

Result<std::string> current_commit(const fs::path& repo) { return trimmed(TRY(run_git(repo, {"rev-parse", "HEAD"}))); }

}  // namespace

Result<WorkspaceInfo> attach_workspace(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("Path does not exist: " + path);
  if (!S_ISDIR(info.st_mode)) return fail("Path is not a directory: " + path);

  WorkspaceInfo workspace;
  workspace.repo_path = path;
  const fs::path repo(path);
  // Only whether git succeeds counts: a folder outside any working tree is an answer, not a failure.
  auto inside = run_git_with_status(repo, {"rev-parse", "--is-inside-work-tree"});
  if (!inside || !inside->success()) {
    workspace.needs_git_init = true;
    return workspace;
  }
  // Records of worktrees deleted by hand and agent branches no worktree holds are stale; clearing
  // them is housekeeping, so its failures do not stop the attach.
  (void)run_git_with_status(repo, {"worktree", "prune"});
  (void)prune_stale_node_heads(repo);

  // Names outside ASCII are shown as they are, not as git's octal escapes.
  workspace.changed_files =
      non_blank_lines(TRY(run_git(repo, {"-c", "core.quotePath=false", "status", "--porcelain"})));
  auto head = TRY(run_git_with_status(repo, {"rev-parse", "HEAD"}));
  if (head.success()) {
    workspace.base_commit = trimmed(common::utf8::decode_lossy(head.stdout_bytes));
  } else if (workspace.changed_files.empty()) {
    workspace.changed_files.emplace_back(kNoCommitsYet);
  }
  workspace.has_uncommitted_changes = !workspace.changed_files.empty();
  return workspace;
}

Result<std::string> init_git_repo(const std::string& repo_path) {
  const fs::path repo(repo_path);
  TRY(run_git(repo, {"init"}));
  TRY(run_git(repo, {"add", "-A"}));
  TRY(run_git(repo, {"commit", "--allow-empty", "-m", "Initial commit"}));
  return current_commit(repo);
}

Result<std::string> commit_uncommitted(const std::string& repo_path, const std::string& message) {
  const fs::path repo(repo_path);
  TRY(run_git(repo, {"add", "-A"}));
  // The message is the value of -m, so git never reads it as an option, whatever it begins with.
  TRY(run_git(repo, {"commit", "--allow-empty", "-m", message}));
  return current_commit(repo);
}

Result<std::string> create_base_branch(const std::string& repo_path) {
  return with_repo_git_lock(repo_path, "create_base_branch", [&]() -> Result<std::string> {
    const fs::path repo(repo_path);
    std::string head = TRY(current_commit(repo));
    TRY(run_git(repo, {"update-ref", std::string(kBaseBranchRef), head}));
    return head;
  });
}

Result<std::string> checkout_commit_detached(const std::string& repo_path, std::string_view commit) {
  const fs::path repo(repo_path);
  std::string full_id = TRY(normalize_commit(repo, commit));
  auto status = TRY(run_git(repo, {"status", "--porcelain"}));
  if (!common::utf8::trim(status).empty())
    return fail("Repository has uncommitted changes. Commit, stash, or discard them before checking out this commit.");
  TRY(run_git(repo, {"checkout", "--detach", full_id}));
  return full_id;
}

}  // namespace git_workspace
