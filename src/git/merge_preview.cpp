/*
 * Answers what a merge would do, and whether the target branch is in use, by running git and
 * sorting its output. The preview diffs each source and the target from their common base, splits
 * the paths by set operations, and gathers them in two sets that all sources share, settled only
 * after the last source. The checkout status asks about a rebase first and reads worktree statuses
 * only when there is none.
 */
#include "git/merge_preview.h"

#include <algorithm>
#include <set>

#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/merge_finalize.h"
#include "git/worktree_layout.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

// The paths `git diff --name-only` lists between two revisions, exactly as git stores them.
Result<std::set<std::string>> changed_paths(const fs::path& repo, const std::string& from, const std::string& to) {
  // With -z git separates paths by NUL and leaves them unquoted, so names with spaces, quotes or
  // non-ASCII bytes compare equal between the two diffs.
  std::string out = TRY(run_git(repo, {"diff", "--name-only", "-z", std::string(kEndOfOptions), from, to}));
  std::set<std::string> paths;
  // Git ends the last path with a NUL too, so an empty piece is no path; empty output gives an
  // empty set.
  for (std::string_view path : split_all(out, '\0'))
    if (!path.empty()) paths.emplace(path);
  return paths;
}

}  // namespace

Result<GitMergePreview> merge_preview(const fs::path& repo, const std::vector<std::string>& sources,
                                      std::string_view target_branch) {
  if (sources.empty()) return fail("No source branches provided");
  const std::string target(target_branch);
  TRY(refuse_option_revision(target));
  for (const auto& source : sources) TRY(refuse_option_revision(source));

  std::set<std::string> conflicted, auto_mergeable;
  GitMergePreview preview;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string& source = sources[i];
    std::string base = trimmed(TRY(run_git(repo, {"merge-base", std::string(kEndOfOptions), target, source})));
    if (i == 0) preview.base_commit = base;
    auto source_side = TRY(changed_paths(repo, base, source));
    auto target_side = TRY(changed_paths(repo, base, target));
    std::vector<std::string> both;
    // The intersection needs both ranges sorted alike, which std::set guarantees.
    std::set_intersection(source_side.begin(), source_side.end(), target_side.begin(), target_side.end(),
                          std::back_inserter(both));
    if (!both.empty()) {
      // The three-tree form of merge-tree takes no "--end-of-options"; the names were refused above.
      auto merged = run_git(repo, {"merge-tree", base, target, source});
      bool marker = merged && merged->find("<<<<<<<") != std::string::npos;
      (marker ? conflicted : auto_mergeable).insert(both.begin(), both.end());
    }
    for (const auto& path : source_side)
      if (!target_side.count(path)) auto_mergeable.insert(path);
  }
  // The sources share these sets: if a.txt conflicts for the first source but merges for the
  // second, it is in both, and this leaves it in conflicted alone.
  for (const auto& path : conflicted) auto_mergeable.erase(path);
  preview.conflicted_files.assign(conflicted.begin(), conflicted.end());
  preview.auto_mergeable_files.assign(auto_mergeable.begin(), auto_mergeable.end());
  preview.has_conflicts = !preview.conflicted_files.empty();
  return preview;
}

Result<TargetBranchCheckoutStatus> target_branch_checkout_status(const fs::path& repo, std::string_view target_branch) {
  TargetBranchCheckoutStatus status;
  auto name = normalize_target_branch_name(target_branch);
  if (!name) return status;
  // A branch being rebased in some worktree is that worktree's, and in the middle of a change.
  if (TRY(worktree_rebasing_branch(repo, *name))) {
    // A rebase settles both answers, so no status is run.
    status.checked_out = status.dirty = true;
    return status;
  }
  auto worktrees = TRY(list_worktrees_for_branch(repo, *name));
  status.checked_out = !worktrees.empty();
  for (const auto& worktree : worktrees) {
    if (!trimmed(TRY(run_git(worktree, {"status", "--porcelain"}))).empty()) {
      // One changed worktree decides the answer, so the remaining ones are not asked.
      status.dirty = true;
      break;
    }
  }
  return status;
}

}  // namespace git_workspace
