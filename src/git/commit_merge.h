// One merge of two commits by git's own merge machinery (`git merge-tree --write-tree`, the merge
// `git merge` makes, renames followed), written as objects only: no worktree, index or ref is
// touched.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"
#include "git/tree_objects.h"

namespace git_workspace {

// The stages of a path git could not merge: [0] the merge base's version, [1] ours, [2] theirs;
// a side without the file has none.
using UnmergedStages = std::array<std::optional<TreeEntry>, 3>;

struct CommitMerge {
  // The merged tree. A file git could not merge holds what git leaves in the worktree: its
  // conflict markers for text (labelled with ours and theirs as given), ours for a binary file,
  // the version kept for a file one side deleted; a file in the way of a folder moves to
  // "<path>~<label>", the label (as given, each "/" as "_") of the side it came from.
  std::string tree;
  std::map<std::string, UnmergedStages> unmerged;  // by path (byte order)
};

// The path a file had before a merge moved it out of a folder's way: git names the moved file
// "<path>~<label>" (then "_0", "_1", ... when that is taken), with the label of the side the file
// came from, one of labels. None for any other path.
std::optional<std::string> moved_out_of_the_way(const std::string& path, const std::set<std::string>& labels);

// Merges theirs into ours (revisions, which also label the two sides). Fails with git's text when git refuses or cannot merge
// them (histories without a common commit, a missing object).
Result<CommitMerge> merge_commits(const std::filesystem::path& cwd, std::string_view ours, std::string_view theirs);

}  // namespace git_workspace
