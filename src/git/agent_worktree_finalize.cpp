#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <set>
#include <system_error>

#include "common/utf8.h"
#include "git/agent_worktree.h"
#include "git/commit_metadata.h"
#include "git/git_log.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/repo_identity.h"
#include "git/repo_lock.h"
#include "git/scaffolding.h"
#include "git/worktree_layout.h"
#include "process/process_table.h"
#include "process/stop_gate.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

// Byte budget of the paths passed to one git command line: far below Linux's limits on the whole
// argument list (ARG_MAX) and on one argument, so any number of paths can be staged.
constexpr size_t kPathBytesPerCommand = 96 * 1024;

// From this many paths to add, one whole-tree `add -A` is cheaper than naming them: git matches
// every index entry against every pathspec, while the whole-tree add walks the tree once, as the
// status just did. The excluded paths then go to git as exclusions, so only a few may.
constexpr size_t kWholeTreeAddMinPaths = 256;
constexpr size_t kWholeTreeAddMaxExclusions = 64;

// The dependency folders that scaffolding linked into the worktree (links pointing back into the
// repository), as git paths.
Result<std::set<std::string>> linked_dependency_paths(const fs::path& repo, const fs::path& worktree,
                                                      const worktree_config::AgentWorktreeConfig& config) {
  std::set<std::string> linked;
  for (const fs::path& dir : TRY(collect_dependency_dirs(repo, config.dependency_link_dirs))) {
    std::error_code ec;
    fs::path in_worktree = worktree / dir;
    if (!fs::is_symlink(fs::symlink_status(in_worktree, ec)) || ec) continue;
    fs::path target = fs::read_symlink(in_worktree, ec);
    if (!ec && same_path_components(target, repo / dir)) linked.insert(relative_path_to_git_path(dir));
  }
  return linked;
}

// Runs `git <command...> -- <literal pathspecs>` as often as the byte budget requires.
Status run_with_paths(const fs::path& cwd, const GitArgs& command, const std::vector<std::string>& paths) {
  size_t next = 0;
  while (next < paths.size()) {
    GitArgs args = command;
    args.emplace_back(kPathSeparator);
    size_t bytes = 0;
    while (next < paths.size()) {
      std::string pathspec = literal_pathspec(paths[next]);
      bool first = args.size() == command.size() + 1;
      if (!first && bytes + pathspec.size() + 1 > kPathBytesPerCommand) break;
      bytes += pathspec.size() + 1;
      args.push_back(std::move(pathspec));
      ++next;
    }
    TRY(run_git(cwd, args));
  }
  return {};
}

// Takes the plan's excluded staged paths out of the index and adds its paths to add.
Status stage_plan(const fs::path& worktree, const WorktreeStagePlan& plan) {
  TRY(run_with_paths(worktree, {"reset", "-q", "HEAD"}, plan.paths_to_reset));
  if (plan.paths_to_add.size() < kWholeTreeAddMinPaths || plan.excluded_paths.size() > kWholeTreeAddMaxExclusions)
    return run_with_paths(worktree, {"add", "-A"}, plan.paths_to_add);
  // The status listed every change of the tree: adding the whole tree but the excluded paths adds
  // exactly the paths to add (the other committable paths are staged already).
  GitArgs args{"add", "-A", std::string(kPathSeparator), "."};
  for (const std::string& path : plan.excluded_paths) args.push_back(excluded_literal_pathspec(path));
  TRY(run_git(worktree, args));
  return {};
}

Result<WorktreeStagePlan> plan_for(const fs::path& repo, const fs::path& worktree) {
  auto config = TRY(worktree_config::load_agent_worktree_config(repo));
  return stage_plan_with_config(repo, worktree, config);
}

}  // namespace

Result<WorktreeStagePlan> stage_plan_with_config(const fs::path& repo, const fs::path& worktree,
                                                 const worktree_config::AgentWorktreeConfig& config) {
  auto linked = TRY(linked_dependency_paths(repo, worktree, config));
  auto matcher = TRY(worktree_config::compile_gitignore_patterns(config.commit_exclude_patterns,
                                                                 worktree_config::kCommitExcludePatternsLabel));
  auto status = TRY(run_git(worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));

  std::vector<std::string_view> pieces;
  for (size_t start = 0; start < status.size();) {
    size_t end = status.find('\0', start);
    if (end == std::string::npos) end = status.size();
    if (end > start) pieces.push_back(std::string_view(status).substr(start, end - start));
    start = end + 1;
  }
  auto excluded_path = [&](std::string_view p) {
    return linked.count(std::string(p)) ||
           matcher.matched_path_or_any_parents(p, false) == GitignoreMatcher::Match::ignore;
  };

  // How often each name occurs in the status (paths and the old names of renames and copies).
  std::map<std::string_view, int> occurrences;
  for (size_t i = 0; i < pieces.size();) {
    std::string_view piece = pieces[i];
    if (piece.size() < 4) {
      ++i;
      continue;
    }
    ++occurrences[piece.substr(3)];
    const bool two_names = piece[0] == 'C' || piece[0] == 'R' || piece[1] == 'R' || piece[1] == 'C';
    if (two_names && i + 1 < pieces.size()) ++occurrences[pieces[i + 1]];
    i += two_names ? 2 : 1;
  }

  std::set<std::string> committable, to_add, to_reset, kept_out;
  bool certain_change = false;
  for (size_t i = 0; i < pieces.size();) {
    std::string_view piece = pieces[i];
    if (piece.size() < 4) {
      ++i;
      continue;
    }
    char x = piece[0], y = piece[1];
    std::string_view path = piece.substr(3);
    std::optional<std::string_view> old_path;
    if ((x == 'C' || x == 'R' || y == 'R' || y == 'C') && i + 1 < pieces.size()) {
      old_path = pieces[i + 1];
      i += 2;
    } else {
      ++i;
    }
    bool excluded = excluded_path(path) || (old_path && excluded_path(*old_path));
    if (excluded) {
      kept_out.emplace(path);
      if (old_path) kept_out.emplace(*old_path);
      if (x != ' ' && x != '?') {
        to_reset.emplace(path);
        if (old_path) to_reset.emplace(*old_path);
      }
      continue;
    }
    committable.emplace(path);
    if (old_path && (x == 'R' || y == 'R')) committable.emplace(*old_path);
    if (x == '?' || y != ' ') {
      to_add.emplace(path);
      if (old_path && y == 'R') to_add.emplace(*old_path);
    }
    // A new name enters the index, or a name HEAD has leaves it.
    if ((x == '?' && occurrences[path] == 1) || (x == ' ' && y == 'D')) certain_change = true;
  }
  return WorktreeStagePlan{worktree,
                           {committable.begin(), committable.end()},
                           {to_add.begin(), to_add.end()},
                           {to_reset.begin(), to_reset.end()},
                           {kept_out.begin(), kept_out.end()},
                           certain_change};
}

Result<std::vector<std::string>> committable_changed_paths(const fs::path& repo, const fs::path& worktree) {
  return TRY(plan_for(repo, worktree)).committable_paths;
}

Result<std::vector<std::string>> stage_committable_paths(const fs::path& repo, const fs::path& worktree) {
  auto plan = TRY(plan_for(repo, worktree));
  TRY(stage_plan(worktree, plan));
  return std::move(plan.committable_paths);
}

Result<WorktreeStagePlan> agent_worktree_stage_plan(std::string_view repo_path, std::string_view node_id) {
  auto worktree = TRY(resolve_agent_worktree_path(repo_path, node_id));
  log_agent_worktree_lifecycle("has_changes.start", repo_path, node_id, worktree, "");
  auto plan = plan_for(repo_path, path_text(worktree));
  if (!plan) {
    log_agent_worktree_lifecycle("has_changes.error", repo_path, node_id, worktree, plan.error());
    return fail(plan.error());
  }
  log_agent_worktree_lifecycle("has_changes.result", repo_path, node_id, worktree,
                               plan->committable_paths.empty() ? "changed=false" : "changed=true");
  return plan;
}

Result<bool> agent_worktree_has_changes(std::string_view repo_path, std::string_view node_id) {
  return !TRY(agent_worktree_stage_plan(repo_path, node_id)).committable_paths.empty();
}

namespace {

// The staged index's changes against the commit `head`: its numstat and its name-status, read on
// a thread of their own while the caller writes the tree and commits. No future (not valid) when
// no thread can be started; the caller then reads the commit instead.
struct StagedChanges {
  Result<std::string> numstat;
  Result<std::string> name_status;
};

std::future<StagedChanges> read_staged_changes_beside(fs::path worktree, std::string head) {
  try {
    return std::async(std::launch::async, [worktree = std::move(worktree), head = std::move(head)] {
      auto numstat = run_git(worktree, {"diff", "--cached", "--numstat", std::string(kEndOfOptions), head});
      auto name_status =
          run_git_bytes(worktree, {"diff", "--cached", "--name-status", "-z", std::string(kEndOfOptions), head});
      return StagedChanges{std::move(numstat), std::move(name_status)};
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// HEAD's commit line (statistics absent) and its tree, from one git call.
Result<std::pair<GitCommitMetadata, std::string>> read_head_commit_and_tree(const fs::path& worktree) {
  const std::string shown = TRY(run_git(worktree, {"show", "-s", std::string(kCommitLineFormat) + "%n%T", "HEAD"}));
  const size_t line_end = shown.find('\n');
  auto commit = line_end == std::string::npos ? std::nullopt : parse_commit_metadata_line(shown.substr(0, line_end));
  if (!commit) return fail("Failed to parse commit metadata");
  return std::pair{std::move(*commit), std::string(common::utf8::trim(std::string_view(shown).substr(line_end + 1)))};
}

// Removes the worktree's index lock when nothing runs in the worktree any more (an earlier
// instance's git was ended while it held the lock); true when one was removed.
Result<bool> remove_stale_index_lock(const fs::path& worktree) {
  const std::string lock_text(common::utf8::trim(TRY(run_git(worktree, {"rev-parse", "--git-path", "index.lock"}))));
  fs::path lock(lock_text);
  if (lock.is_relative()) lock = worktree / lock;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(lock, ec))) return false;
  if (process_table::any_process_works_in(worktree)) return false;
  return fs::remove(lock, ec) && !ec;
}

using WorktreeLog = std::function<void(std::string_view event, std::string_view detail)>;

// Stages the plan (the worktree's status read now when none is given) and commits it; runs under the
// repository lock.
Result<FinalizeAgentWorktreeResult> stage_and_commit(std::string_view repo_path, const fs::path& worktree,
                                                     std::string_view commit_message,
                                                     const WorktreeStagePlan* known_plan, const WorktreeLog& log) {
  std::optional<WorktreeStagePlan> read_plan;
  if (!known_plan) {
    auto plan = plan_for(repo_path, path_text(worktree));
    if (!plan) {
      log("finalize.add.error", plan.error());
      return fail(plan.error());
    }
    read_plan = std::move(*plan);
  }
  const WorktreeStagePlan& plan = known_plan ? *known_plan : *read_plan;
  if (Status staged = stage_plan(worktree, plan); !staged) {
    log("finalize.add.error", staged.error());
    return fail(staged.error());
  }
  if (plan.committable_paths.empty()) {
    log("finalize.no_changes", "committable_paths=0");
    return FinalizeAgentWorktreeResult{};
  }
  // The commit's statistics and changes are content diffs against HEAD, the longest steps of a
  // large finalisation; they are read from the index beside the commit rather than from the
  // commit after it. They are the commit's own when it took this index on this HEAD, which the
  // tree written here and the commit's parent show; a pre-commit hook that changed either leaves
  // them out, and the caller reads the commit.
  std::string head_before, head_tree, staged_tree;
  if (auto heads = run_git(worktree, {"rev-parse", "HEAD", "HEAD^{tree}"})) {
    auto lines = split_lines(*heads);
    if (lines.size() == 2) {
      head_before = common::utf8::trim(lines[0]);
      head_tree = common::utf8::trim(lines[1]);
    }
  }
  std::future<StagedChanges> staged_changes;
  if (!head_before.empty()) staged_changes = read_staged_changes_beside(worktree, head_before);
  // The commit then finds the index's trees written, so this costs it nothing.
  if (auto tree = run_git(worktree, {"write-tree"})) staged_tree = common::utf8::trim(*tree);
  // A change can stage as nothing (a modification undone, a rewrite that cleans to the same
  // blob); git would then refuse the commit after running its pre-commit hook.
  const bool trees_known = !staged_tree.empty() && !head_tree.empty();
  if (trees_known && staged_tree == head_tree) {
    log("finalize.no_changes", "staged_diff=empty");
    return FinalizeAgentWorktreeResult{};
  }
  if (!trees_known && !plan.stages_certain_change) {
    auto diff = run_git_with_status(worktree, {"diff", "--cached", "--quiet", "HEAD"});
    if (diff && diff->success()) {
      log("finalize.no_changes", "staged_diff=empty");
      return FinalizeAgentWorktreeResult{};
    }
  }
  // -q: the summary git prints otherwise costs a diff of the whole commit, and nobody reads it.
  auto committed = run_git(worktree, {"commit", "-q", "-m", std::string(commit_message)});
  if (!committed) {
    log("finalize.commit.error", committed.error());
    return fail(committed.error());
  }
  auto head = read_head_commit_and_tree(worktree);
  if (!head) {
    log("finalize.rev_parse.error", head.error());
    return fail(head.error());
  }
  auto& [commit, tree] = *head;
  const std::string sha = commit.sha;
  log("finalize.committed", "commit_sha=" + sha);
  if (staged_changes.valid()) {
    auto changes = staged_changes.get();
    if (changes.numstat && changes.name_status && tree == staged_tree && !commit.parents.empty() &&
        commit.parents.front() == head_before) {
      set_commit_stats_from_numstat(commit, *changes.numstat);
      return FinalizeAgentWorktreeResult{sha, std::move(commit), parse_name_status_z(*changes.name_status)};
    }
  }
  return FinalizeAgentWorktreeResult{sha, std::nullopt, {}};
}

// Commits the node's own worktree under the repository lock.
Result<FinalizeAgentWorktreeResult> commit_worktree(std::string_view repo_path, std::string_view node_id,
                                                    std::string_view commit_message,
                                                    const WorktreeStagePlan* known_plan) {
  const fs::path worktree =
      known_plan ? known_plan->worktree_path : TRY(resolve_agent_worktree_path(repo_path, node_id));
  const WorktreeLog log = [&](std::string_view event, std::string_view detail) {
    log_agent_worktree_lifecycle(event, repo_path, node_id, worktree, detail);
  };
  log("finalize.start", "identity_source=git_config");
  return with_repo_git_lock(repo_path, "worktree_finalize", [&]() -> Result<FinalizeAgentWorktreeResult> {
    // Only the node's own worktree is committed in: through a link put in its place the commit
    // would land on whatever branch the link's target has checked out.
    TRY(require_owned_agent_worktree(repo_path, node_id, worktree, "commit in"));
    auto committed = stage_and_commit(repo_path, worktree, commit_message, known_plan, log);
    // A git of an earlier instance that was ended while it held the index leaves its lock behind;
    // with nothing left running in the worktree the lock is stale, and the commit is tried again.
    if (!committed && committed.error().find("index.lock") != std::string::npos) {
      if (auto removed = remove_stale_index_lock(worktree); removed && *removed) {
        log("finalize.stale_index_lock_removed", "");
        committed = stage_and_commit(repo_path, worktree, commit_message, known_plan, log);
      }
    }
    return committed;
  });
}

}  // namespace

Result<FinalizeAgentWorktreeResult> finalize_agent_worktree(std::string_view repo_path, std::string_view node_id,
                                                            std::string_view commit_message) {
  return commit_worktree(repo_path, node_id, commit_message, nullptr);
}

Result<FinalizeAgentWorktreeResult> finalize_agent_worktree(std::string_view repo_path, std::string_view node_id,
                                                            std::string_view commit_message,
                                                            const WorktreeStagePlan& plan) {
  return commit_worktree(repo_path, node_id, commit_message, &plan);
}

Result<std::optional<GitCommitMetadata>> agent_worktree_head_commit_if_advanced(const fs::path& repo_path,
                                                                               std::string_view node_id,
                                                                               std::string_view parent_commit) {
  std::string parent(common::utf8::trim(parent_commit));
  if (parent.empty()) return std::optional<GitCommitMetadata>();
  TRY(refuse_option_revision(parent));
  auto worktree = TRY(resolve_agent_worktree_path(repo_path, node_id));
  std::string parent_id(common::utf8::trim(TRY(run_git(worktree, {"rev-parse", parent + "^{commit}"}))));
  std::string head_id(common::utf8::trim(TRY(run_git(worktree, {"rev-parse", "HEAD"}))));
  if (head_id.empty() || head_id == parent_id) return std::optional<GitCommitMetadata>();
  auto ancestry = run_git_with_status(worktree, {"merge-base", "--is-ancestor", parent_id, head_id});
  // A check the application's stop refused or ended is no answer: the run would end without its commit.
  if (!ancestry && stop_gate::ended_by_stop(ancestry.error())) return fail(ancestry.error());
  if (!ancestry || !ancestry->success()) {
    log_agent_worktree_lifecycle("head_advanced.non_ancestor", path_text(repo_path), node_id, worktree,
                                 "parent=" + parent_id + " head=" + head_id);
    return std::optional<GitCommitMetadata>();
  }
  return std::optional<GitCommitMetadata>(TRY(read_commit_metadata_sync(worktree, head_id)));
}

}  // namespace git_workspace
