#include "git/merge_finalize.h"

#include <unordered_set>

#include "common/utf8.h"
#include "git/agent_worktree.h"
#include "git/commit_metadata.h"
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

constexpr std::string_view kBranchPrefix = "refs/heads/";
constexpr std::string_view kAgentNamespace = "quillbay/";

// Full commit ids of names, in order, with one `rev-parse` for all of them. When that call fails,
// the names are resolved one by one so that the failure is the one normalize_commit gives for the
// first bad name.
Result<std::vector<std::string>> resolve_commits(const fs::path& repo, const std::vector<std::string>& names) {
  GitArgs args{"rev-parse"};
  for (const auto& name : names) {
    std::string plain = trimmed(name);
    TRY(refuse_option_revision(plain));
    args.push_back(plain + "^{commit}");
  }
  if (auto out = run_git(repo, args)) {
    std::vector<std::string> ids;
    for (std::string_view line : split_lines(*out))
      if (!trimmed(line).empty()) ids.push_back(trimmed(line));
    if (ids.size() == names.size()) return ids;
  }
  std::vector<std::string> ids;
  for (const auto& name : names) ids.push_back(TRY(normalize_commit(repo, name)));
  return ids;
}

// The commit's metadata line, without statistics; read_commit_metadata_sync's texts when absent.
Result<GitCommitMetadata> read_commit_line(const fs::path& repo, const std::string& commit) {
  auto commits = TRY(read_commit_metadata_many(repo, {commit}));
  if (commits.empty()) return fail("Commit metadata not found");
  return std::move(commits.front());
}

std::string not_updated_warning(std::string_view commit, const std::optional<std::string>& branch) {
  return "Commit " + std::string(commit) + " was created, but " + (branch ? *branch : "the target branch") +
         " was not updated. The commit remains safely available in Quillbay.";
}

std::string update_failed_warning(std::string_view commit, std::string_view error) {
  return "Commit " + std::string(commit) + " was created, but the target branch was not updated: " + std::string(error);
}

// The worktree's HEAD when an earlier attempt of this finalisation made it: the merge commit with
// exactly these parents and this message. The application's stop can end a finalisation after its
// commit; the attempt the next start makes then completes that commit instead of making a second
// one beside a target branch that may already point at the first.
Result<std::optional<std::string>> earlier_merge_commit(const fs::path& worktree, const std::vector<std::string>& parents,
                                                        const std::string& message) {
  const std::string shown = TRY(run_git(worktree, {"show", "-s", "--format=%H%n%P%n%B", "HEAD"}));
  auto lines = split_lines(shown);
  if (lines.size() < 2) return std::optional<std::string>();
  std::string expected_parents;
  for (const auto& parent : parents) expected_parents += (expected_parents.empty() ? "" : " ") + parent;
  const size_t body_at = lines[0].size() + 1 + lines[1].size() + 1;
  const std::string_view body = body_at < shown.size() ? std::string_view(shown).substr(body_at) : std::string_view();
  if (trimmed(lines[1]) != expected_parents || trimmed(body) != trimmed(message)) return std::optional<std::string>();
  return std::optional<std::string>(trimmed(lines[0]));
}

}  // namespace

std::optional<std::string> normalize_target_branch_name(std::string_view branch) {
  std::string_view name = common::utf8::trim(branch);
  if (name.starts_with(kBranchPrefix)) name = common::utf8::trim(name.substr(kBranchPrefix.size()));
  if (name.empty() || name.starts_with(kAgentNamespace)) return std::nullopt;
  return std::string(name);
}

Result<bool> advance_target_branch_to_commit(const fs::path& repo, std::optional<std::string_view> target_branch,
                                             std::string_view expected_tip, std::string_view new_commit, bool update) {
  if (!update || !target_branch) return false;
  auto name = normalize_target_branch_name(*target_branch);
  if (!name) return false;
  const std::string ref = std::string(kBranchPrefix) + *name;

  auto format = run_git_with_status(repo, {"check-ref-format", ref});
  if (!format || !format->success()) return fail("Invalid target branch name: " + *name);
  auto exists = run_git_with_status(repo, {"rev-parse", "--verify", "--quiet", ref});
  if (!exists || !exists->success()) return false;

  std::string current = TRY(normalize_commit(repo, ref));
  // An earlier attempt of the same finalisation moved it already.
  if (current == new_commit) return true;
  std::string expected = TRY(normalize_commit(repo, expected_tip));
  if (current != expected)
    return fail("Target branch " + *name + " moved while AI merge was running. Expected " + expected + ", found " +
                current + ".");

  TRY(refuse_option_revision(new_commit));
  const std::string commit(new_commit);
  // A branch being rebased has a detached HEAD in its worktree: moving it under the rebase would
  // make the user's `git rebase --continue` fail and leave their commits on a detached HEAD.
  if (auto rebasing = TRY(worktree_rebasing_branch(repo, *name))) {
    write_log_line("[AGENT_WORKTREE] event=target_branch_update_skipped branch=" + *name + " path=" +
                   path_text(*rebasing) + " reason=rebase_in_progress");
    return false;
  }
  auto worktrees = TRY(list_worktrees_for_branch(repo, *name));
  if (worktrees.empty()) {
    // The old value makes git refuse when the branch moved after the test above.
    TRY(run_git(repo, {"update-ref", std::string(kEndOfOptions), ref, commit, current}));
    return true;
  }
  for (const auto& worktree : worktrees) {
    std::string status = TRY(run_git(worktree, {"status", "--porcelain"}));
    if (!trimmed(status).empty()) {
      write_log_line("[AGENT_WORKTREE] event=target_branch_update_skipped branch=" + *name + " path=" + worktree +
                     " reason=dirty_worktree");
      return false;
    }
  }
  // The user's working copy follows the branch; git refuses anything but a fast-forward.
  TRY(run_git(worktrees.front(), {"merge", "--ff-only", std::string(kEndOfOptions), commit}));
  return true;
}

Result<AgentMergeFinalizeResult> finalize_agent_merge_worktree(const AgentMergeFinalizeRequest& request) {
  if (request.source_commits.empty()) return fail("AI merge finalization requires at least one source commit.");
  const fs::path repo(request.repo_path);
  const fs::path worktree = TRY(resolve_agent_worktree_path(repo, request.node_id));
  auto log = [&](std::string_view event, std::string_view detail) {
    log_agent_worktree_lifecycle(event, request.repo_path, request.node_id, worktree, detail);
  };
  log("finalize_merge.start", "sources=" + std::to_string(request.source_commits.size()));

  // The parents resolve before the lock: reading ids changes nothing, and the lock is then held
  // only while the worktree and refs change. A bad name fails before anything is staged.
  std::vector<std::string> names{request.target_commit};
  names.insert(names.end(), request.source_commits.begin(), request.source_commits.end());
  const auto ids = TRY(resolve_commits(repo, names));
  const std::string& target = ids.front();
  std::vector<std::string> parents{target};
  std::unordered_set<std::string> seen{target};
  for (size_t i = 1; i < ids.size(); ++i)
    if (seen.insert(ids[i]).second) parents.push_back(ids[i]);
  if (parents.size() == 1)
    return fail("AI merge finalization requires at least one source commit distinct from the target commit.");

  auto make_merge_commit = [&]() -> Result<std::string> {
    if (auto earlier = TRY(earlier_merge_commit(worktree, parents, request.commit_message))) {
      log("finalize_merge.earlier_commit_taken", "commit_sha=" + *earlier);
      return *earlier;
    }
    // The merge commit is made even when nothing is committable: its tree is then the worktree's.
    TRY(stage_committable_paths(request.repo_path, path_text(worktree)));
    const std::string tree = trimmed(TRY(run_git(worktree, {"write-tree"})));
    GitArgs commit_tree{"commit-tree", tree};
    for (const auto& parent : parents) {
      commit_tree.emplace_back("-p");
      commit_tree.push_back(parent);
    }
    commit_tree.emplace_back("-m");
    commit_tree.push_back(request.commit_message);
    std::string commit = trimmed(TRY(run_git(repo, commit_tree)));
    // The worktree's branch, index and files become the merge commit.
    TRY(run_git(worktree, {"reset", "--hard", commit}));
    return commit;
  };

  auto commit_and_advance = [&]() -> Result<AgentMergeFinalizeResult> {
    const std::string commit = TRY(make_merge_commit());

    AgentMergeFinalizeResult merged;
    merged.commit = TRY(read_commit_line(repo, commit));
    std::optional<std::string_view> branch;
    if (request.target_branch) branch = *request.target_branch;
    auto advanced = advance_target_branch_to_commit(repo, branch, target, commit, request.update_target_branch);
    // An advance the stop refused or ended (some of its gits answer "not moved" rather than fail)
    // is left for the next start, which completes it: a warning now would stand for good.
    if (!(advanced && *advanced) && stop_gate::stop_begun()) return stop_gate::ended_by_the_stop();
    if (advanced) {
      merged.target_branch_updated = *advanced;
      if (request.update_target_branch && !*advanced)
        merged.warning = not_updated_warning(
            commit, request.target_branch ? normalize_target_branch_name(*request.target_branch) : std::nullopt);
    } else {
      log("finalize_merge.target_update_failed", "commit_sha=" + commit + " err=" + advanced.error());
      merged.warning = update_failed_warning(commit, advanced.error());
    }
    log("finalize_merge.committed",
        "commit_sha=" + commit + " target_updated=" + (merged.target_branch_updated ? "true" : "false"));
    return merged;
  };
  auto result = with_repo_git_lock(request.repo_path, "worktree_finalize_merge", commit_and_advance);
  // Statistics never fail the read (a failing diff leaves them absent): they need no lock. Only the
  // stop fails it, so that the next start records the commit with them.
  if (result) TRY(attach_commit_stats(repo, result->commit));
  return result;
}

}  // namespace git_workspace
