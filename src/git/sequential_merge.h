// Merges several sources into a target one after another with git's own merges, as objects only:
// nothing here touches a worktree, an index, a ref or a reflog.
//
// git's octopus strategy gives up, leaving nothing to resolve, as soon as a source other than the
// last one conflicts. Merging in turn goes on past a conflict. Each step merges, into the previous
// step's result, the changes of one source as git's merge of that source alone made them on the
// target (source_merges.h: its merged tree, each path it could not merge at the target's version),
// so every step's merge base is the target: git pairs renames against the target, never against
// the changes of the steps before. A path git could not merge (in a step, or in a source's own
// merge) goes on into the next step holding the version of the side merged into, never git's
// conflict markers, so no later step takes an unresolved conflict for merged content; it stays
// conflicted through every later step, at the place that step leaves it (a source's rename, a
// folder in its way), whether that source touches it or not.
//
// The sources that rename none of the target's files are merged first, then those that do, each
// group in the order of the sources' names, so the same sources give the same tree and the same
// conflicted paths whichever order they are listed in and whatever their commit ids are.
// Each step's result, and each source's changes, become commit objects (identity "Quillbay
// <quillbay@localhost>", never signed) so that git finds the target as each step's merge base; no
// ref or reflog ever names one, and git's pruning of unreachable objects takes them away in time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "git/source_merges.h"

namespace git_workspace {

struct ConflictedPath {
  std::string tree_path;  // where the merged tree holds it (or would)
  // For a file git moved out of a folder's way ("<path>~<label of a side>"): the path it had.
  std::optional<std::string> moved_from;
};

struct SequentialMerge {
  // Every change of every source that merged; a conflicted path holds the version of the side
  // merged into at the step that last met it, or nothing when that side had no file there.
  std::string tree;
  std::vector<ConflictedPath> conflicted;  // in tree_path order
};

// sources: as independent_sources answers them, in any order; own: merge_each_source's answer for
// them. Fails with git's text when a step fails (histories without a common commit, a missing
// object); what the failed call wrote is unreachable objects.
Result<SequentialMerge> merge_in_sequence(const std::filesystem::path& cwd, const std::string& target_commit,
                                          const std::vector<MergeSource>& sources,
                                          const std::vector<SourceMerge>& own);

}  // namespace git_workspace
