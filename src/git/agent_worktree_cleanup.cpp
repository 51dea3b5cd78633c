#include <algorithm>
#include <array>
#include <set>

#include "common/os_error.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "git/agent_worktree.h"
#include "git/git_log.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/repo_identity.h"
#include "git/repo_lock.h"
#include "git/worktree_layout.h"
#include "process/stop_gate.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAgentBranchPrefix = "quillbay/";
constexpr std::string_view kRunParkedForUser = "needs_user_action";

// The node id of an agent branch name, or empty for names that are not agent branches
// ("quillbay/base", "quillbay/merge-*", anything outside the namespace).
std::string_view agent_branch_node(std::string_view branch) {
  if (branch == "quillbay/base" || branch.starts_with("quillbay/merge-")) return {};
  if (!branch.starts_with(kAgentBranchPrefix) || branch.size() == kAgentBranchPrefix.size()) return {};
  return branch.substr(kAgentBranchPrefix.size());
}

Result<std::string> agent_branch_listing(const fs::path& repo) {
  return run_git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/quillbay"});
}

// A worktree whose `git status` fails is treated as dirty: its content is unknown, so it is kept.
bool worktree_is_clean(const std::string& path) {
  auto status = run_git(path, {"status", "--porcelain"});
  return status && common::utf8::trim(*status).empty();
}

// True when nothing of the node's is in the repository: its own worktree path has nothing at it and
// its branch does not exist. A look that fails says nothing (false).
bool nothing_of_the_node_is_there(const fs::path& repo, std::string_view node_id, const fs::path& worktree,
                                  std::string_view branch_name) {
  auto own_path = is_agent_worktree_path_for_node(repo, node_id, worktree);
  if (!own_path || !*own_path) return false;
  auto place = check_agent_worktree_place(repo, node_id, worktree);
  if (!place || place->place != WorktreePlace::absent) return false;
  const std::string ref = "refs/heads/" + std::string(branch_name);
  auto branch = run_git_with_status(repo, {"rev-parse", "--verify", "--quiet", ref});
  return branch && branch->exit_code() == 1;  // --quiet --verify: 1 for a missing ref
}

}  // namespace

bool is_terminal_run_status(std::string_view status) {
  static constexpr std::array<std::string_view, 10> kTerminal = {
      "completed",     "failed",       "error",          "cancelled",           "cleaned",
      "failed_setup",  "failed_spawn", "failed_runtime", "failed_finalization", "needs_user_action"};
  for (std::string_view s : kTerminal)
    if (s == status) return true;
  return false;
}

Status archive_and_delete_node_head(const fs::path& repo, std::string_view branch, std::string_view node_id) {
  TRY(check_path_component(node_id));
  const std::string ref = "refs/heads/" + std::string(branch);
  auto exists = run_git_with_status(repo, {"rev-parse", "--verify", ref});
  // A look the application's stop refused or ended says nothing of the branch: it is not gone.
  if (!exists && stop_gate::ended_by_stop(exists.error())) return fail(exists.error());
  if (!exists || !exists->success()) return {};
  std::string tip(common::utf8::trim(TRY(run_git(repo, {"rev-parse", ref}))));
  TRY(run_git(repo, {"update-ref", "refs/quillbay/nodes/" + std::string(node_id), tip}));
  TRY(run_git(repo, {"branch", "-D", std::string(branch)}));
  return {};
}

Status cleanup_worktree_owned(std::string_view repo_path, std::string_view node_id, std::string_view worktree_path,
                              std::string_view branch_name) {
  TRY(check_path_component(node_id));
  const fs::path repo(repo_path), worktree(worktree_path);
  auto log = [&](std::string_view event, std::string_view detail) {
    log_agent_worktree_lifecycle(event, repo_path, node_id, worktree, detail);
  };
  log("cleanup.start", "");
  // Only the node's own run makes its worktree and branch, so with neither there nothing can race
  // this clean-up: it is done without waiting for the repository, which another operation may hold
  // for long (a run stopped while its set-up waited for the repository made nothing).
  if (nothing_of_the_node_is_there(repo, node_id, worktree, branch_name)) {
    log("cleanup.path_missing", "");
    log("cleanup.done", "branch=" + std::string(branch_name));
    return {};
  }
  return with_repo_git_lock(repo_path, "worktree_cleanup", [&]() -> Status {
    // `git worktree remove --force` discards uncommitted work: only the node's own agent worktree,
    // as git made it for this path, may ever be handed to it. Anything else (another path, a link
    // in the node's place, a folder that is no worktree of it) is refused before git runs; the
    // branch stays too.
    if (!TRY(is_agent_worktree_path_for_node(repo, node_id, worktree))) {
      log("cleanup.refused_foreign_path", "");
      return fail("Refusing to clean up " + common::debug_quote(std::string(worktree_path)) +
                  ": it is not the agent worktree of node " + std::string(node_id));
    }
    const WorktreePlaceCheck place = TRY(check_agent_worktree_place(repo, node_id, worktree));
    if (place.place == WorktreePlace::foreign) {
      log("cleanup.refused_foreign_path", "reason=" + place.reason);
      return fail("Refusing to clean up " + common::debug_quote(std::string(worktree_path)) + ": " + place.reason);
    }
    if (place.place == WorktreePlace::absent) {
      log("cleanup.path_missing", "");
    } else if (auto removed = run_git(repo, {"worktree", "remove", "--force", std::string(worktree_path)}); removed) {
      log("cleanup.remove.after", "ok");
    } else {
      log("cleanup.remove.error", removed.error());
      // The stop refused or ended git: the clean-up is left whole for the next start.
      if (stop_gate::ended_by_stop(removed.error())) return fail(removed.error());
      std::error_code ec;
      fs::remove_all(worktree, ec);
      if (ec) {
        std::string os_text = common::os_error_text(ec);
        log("cleanup.remove_dir_all.error", "git_remove_err=" + removed.error() + " remove_dir_err=" + os_text);
        return fail(removed.error() + "; fallback remove_dir_all failed: " + os_text);
      }
      (void)run_git_with_status(repo, {"worktree", "prune"});
      log("cleanup.remove_dir_all.after", "ok");
    }
    const std::string branch_detail = "branch=" + std::string(branch_name);
    auto archived = archive_and_delete_node_head(repo, branch_name, node_id);
    if (!archived) {
      log("cleanup.archive_head.error", branch_detail + " err=" + archived.error());
      return archived;
    }
    log("cleanup.done", branch_detail);
    return {};
  });
}

Result<int64_t> reconcile_orphaned_agent_worktrees(const fs::path& repo, AgentRunLookup& runs) {
  if (!resolve_git_dir(repo)) return int64_t{0};
  const std::string repo_text = path_text(repo);
  return with_repo_git_lock(repo_text, "worktree_reconcile", [&]() -> Result<int64_t> {
    int64_t reclaimed = 0;
    auto listing = TRY(agent_branch_listing(repo));
    for (std::string_view raw : split_lines(listing)) {
      std::string branch(common::utf8::trim(raw));
      std::string node(agent_branch_node(branch));
      if (node.empty() || !check_path_component(node)) continue;
      auto log = [&](std::string_view event, const fs::path& path, std::string_view extra = {}) {
        log_agent_worktree_lifecycle(event, repo_text, node, path, "branch=" + branch + std::string(extra));
      };
      auto row = TRY(runs.run_for_node(node));
      if (!row) {
        log("reconcile.preserve_missing_ledger", {});
        continue;
      }
      bool over = row->cleanup_completed || row->terminal_status || is_terminal_run_status(row->status);
      if (!over) continue;
      auto holders = TRY(list_worktrees_for_branch(repo, branch));
      // A run parked for the user keeps its worktree for inspection until its clean-up is recorded.
      bool parked = !row->cleanup_completed &&
                    (row->status == kRunParkedForUser || row->terminal_status.value_or("") == kRunParkedForUser);
      if (parked) {
        log("reconcile.preserve_needs_user_action", holders.empty() ? fs::path() : fs::path(holders.front()));
        continue;
      }
      // The branch may be checked out in the main working tree or a worktree the user made: those
      // are never removed, and the branch stays with them.
      auto foreign = std::find_if(holders.begin(), holders.end(), [&](const std::string& holder) {
        return !is_agent_worktree_path_for_node(repo, node, holder).value_or(false);
      });
      if (foreign != holders.end()) {
        log("reconcile.preserve_foreign_worktree", *foreign);
        continue;
      }
      auto dirty = std::find_if_not(holders.begin(), holders.end(), worktree_is_clean);
      if (dirty != holders.end()) {
        log("reconcile.preserve_dirty", *dirty);
        continue;
      }
      // Only worktrees git made for their paths are removed; a link put in a holder's place is
      // never followed.
      auto unowned = std::find_if(holders.begin(), holders.end(), [&](const std::string& holder) {
        auto place = check_agent_worktree_place(repo, node, holder);
        return !place || place->place == WorktreePlace::foreign;
      });
      if (unowned != holders.end()) {
        log("reconcile.preserve_foreign_worktree", *unowned);
        continue;
      }
      for (const std::string& holder : holders) {
        (void)run_git_with_status(repo, {"worktree", "remove", "--force", holder});
        std::error_code ignored;
        if (fs::is_directory(fs::symlink_status(holder, ignored))) fs::remove_all(holder, ignored);
      }
      if (auto archived = archive_and_delete_node_head(repo, branch, node); !archived) {
        log("reconcile.archive.error", {}, " err=" + archived.error());
        continue;
      }
      runs.cleanup_completed(node);
      log("reconcile.reclaimed", {});
      ++reclaimed;
    }
    (void)run_git_with_status(repo, {"worktree", "prune"});
    return reclaimed;
  });
}

Status prune_stale_node_heads(const fs::path& repo) {
  auto listing = TRY(run_git(repo, {"worktree", "list", "--porcelain"}));
  std::set<std::string, std::less<>> checked_out;
  for (std::string_view line : split_lines(listing))
    if (line.starts_with("branch refs/heads/")) checked_out.emplace(line.substr(18));
  auto branches = TRY(agent_branch_listing(repo));
  for (std::string_view raw : split_lines(branches)) {
    std::string_view branch = common::utf8::trim(raw);
    std::string_view node = agent_branch_node(branch);
    if (node.empty() || checked_out.count(branch) || !check_path_component(node)) continue;
    TRY(archive_and_delete_node_head(repo, branch, node));
  }
  return {};
}

}  // namespace git_workspace
