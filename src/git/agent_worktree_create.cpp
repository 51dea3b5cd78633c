#include <sys/stat.h>

#include <cerrno>

#include "common/quote.h"
#include "common/utf8.h"
#include "git/agent_worktree.h"
#include "git/git_log.h"
#include "git/git_runner.h"
#include "git/repo_identity.h"
#include "git/repo_lock.h"
#include "git/scaffolding.h"
#include "git/worktree_layout.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

// Clears the node's place and adds the worktree; runs under the repository lock.
Status replace_worktree_locked(const CreateAgentWorktreeRequest& r, const fs::path& worktree, const std::string& branch) {
  const fs::path repo(r.repo_path);
  const std::string worktree_text = path_text(worktree);
  const std::string branch_detail = "branch=" + branch;
  auto log = [&](std::string_view event, const fs::path& path, std::string_view detail) {
    log_agent_worktree_lifecycle(event, r.repo_path, r.node_id, path, detail);
  };

  // Worktrees holding the branch: only the node's own worktrees, as git made them, are removed. A
  // user's worktree on the branch stays (also one reached through a link put in the node's place),
  // and the add below then fails with git's own explanation.
  for (const std::string& holder : list_worktrees_for_branch(repo, branch).value_or(std::vector<std::string>{})) {
    auto place = check_agent_worktree_place(repo, r.node_id, holder);
    if (!place || place->place != WorktreePlace::owned) continue;
    log("create.remove_existing_branch.before", holder, branch_detail);
    (void)run_git_with_status(repo, {"worktree", "remove", holder, "--force"});
    log("create.remove_existing_branch.after", holder, branch_detail);
  }
  // Whatever else is in the node's place is never followed or removed: `git worktree remove
  // --force` through a link would wipe the worktree it points at.
  const WorktreePlaceCheck place = TRY(check_agent_worktree_place(repo, r.node_id, worktree));
  if (place.place == WorktreePlace::foreign) {
    log("create.refused_foreign_path", worktree, "reason=" + place.reason);
    return fail("Refusing to reuse " + common::debug_quote(worktree_text) + ": " + place.reason);
  }
  if (place.place == WorktreePlace::owned) {
    log("create.remove_existing_path.before", worktree, "");
    (void)run_git_with_status(repo, {"worktree", "remove", worktree_text, "--force"});
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(worktree, ignored))) fs::remove_all(worktree, ignored);
    log("create.remove_existing_path.after", worktree, "");
  }
  auto exists = run_git_with_status(repo, {"rev-parse", "--verify", "refs/heads/" + branch});
  if (exists && exists->success()) {
    log("create.delete_existing_branch.before", worktree, branch_detail);
    (void)run_git_with_status(repo, {"branch", "-D", branch});
    log("create.delete_existing_branch.after", worktree, branch_detail);
  }
  auto added = run_git(repo, {"worktree", "add", worktree_text, "-B", branch, r.parent_commit});
  if (!added) {
    log("create.add.error", worktree, added.error());
    return fail(added.error());
  }
  log("create.add.after", worktree, "ok");
  return {};
}

}  // namespace

Result<WorktreeInfo> create_agent_worktree(const CreateAgentWorktreeRequest& r, const WorktreeLedgerRecorder& record) {
  TRY(check_path_component(r.node_id));
  TRY(refuse_option_revision(r.parent_commit));
  auto config = TRY(worktree_config::load_agent_worktree_config(r.repo_path));
  const fs::path worktree = TRY(worktree_root(r.repo_path)) / r.node_id;
  const std::string branch = agent_branch_name(r.node_id);
  WorktreeInfo info{r.node_id, path_text(worktree), branch, r.parent_commit};

  const bool ledgered = r.run_id.has_value();
  if (ledgered) {
    if (!record) return fail("The run ledger store is not available");
    TRY(record({WorktreeLedgerPhase::preparing_worktree, r, info}));
  }
  log_agent_worktree_lifecycle("create.start", r.repo_path, r.node_id, worktree,
                               "parent_commit=" + r.parent_commit + " branch=" + branch);
  TRY(with_repo_git_lock(r.repo_path, "worktree_create", [&] { return replace_worktree_locked(r, worktree, branch); }));

  // Scaffolding runs after the lock is released: it touches only the new worktree and the
  // exclude block.
  TRY(link_dependencies(r.repo_path, worktree, config));
  TRY(copy_env_files(r.repo_path, worktree, config));
  log_agent_worktree_lifecycle("create.ready", r.repo_path, r.node_id, worktree,
                               "dependencies_linked=true " + worktree_config::config_summary(config));
  if (ledgered) (void)record({WorktreeLedgerPhase::spawning, r, info});
  return info;
}

Result<InterruptedWorktreeCreation> settle_interrupted_worktree_creation(const fs::path& repo_path,
                                                                         std::string_view node_id,
                                                                         const fs::path& worktree_path,
                                                                         std::string_view parent_commit) {
  TRY(check_path_component(node_id));
  TRY(refuse_option_revision(parent_commit));
  const std::string branch = agent_branch_name(node_id);
  const std::string repo = repo_path.string();
  return with_repo_git_lock(repo, "worktree_create_recovery", [&]() -> Result<InterruptedWorktreeCreation> {
    InterruptedWorktreeCreation settled;
    // Anything there (or a path that cannot be examined) may be a worktree git began: kept as it is.
    struct stat st {};
    if (::lstat(worktree_path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
      settled.worktree_made = true;
      return settled;
    }
    auto tip =
        TRY(run_git_with_status(repo_path, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch + "^{commit}"}));
    if (!tip.success()) return settled;  // no branch was made
    const std::string parent =
        TRY(run_git(repo_path, {"rev-parse", "--verify", "--quiet", std::string(parent_commit) + "^{commit}"}));
    if (common::utf8::trim(tip.stdout_bytes) != common::utf8::trim(parent)) return settled;
    if (!TRY(list_worktrees_for_branch(repo_path, branch)).empty()) return settled;
    if (TRY(worktree_rebasing_branch(repo_path, branch))) return settled;
    log_agent_worktree_lifecycle("create_recovery.delete_branch.before", repo, node_id, worktree_path,
                                 "branch=" + branch);
    TRY(run_git(repo_path, {"branch", "-D", branch}));
    log_agent_worktree_lifecycle("create_recovery.delete_branch.after", repo, node_id, worktree_path,
                                 "branch=" + branch);
    settled.branch_removed = true;
    return settled;
  });
}

}  // namespace git_workspace
