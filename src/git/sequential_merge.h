// Merges several sources into a worktree's branch one after another and leaves the result as
// git's unfinished merge: MERGE_HEAD names the sources, the index and the files hold the merged
// tree, and every path some step could not merge is unmerged in the index, its file carrying
// git's conflict markers (a binary file keeps the side git keeps, as git's own merge does).
//
// git's octopus strategy gives up, leaving nothing to resolve, as soon as a source other than
// the last one conflicts. Merging in turn with git's default strategy (`merge-tree --write-tree`,
// which follows renames) goes on past a conflict: each step merges the next source into the
// previous step's result, conflict markers included, so a later source can conflict on the same
// path again. The unmerged stages a path shows are those of the last step that conflicted on it.
//
// The sources are merged in the order of their commit ids, not in the order given, so the same
// sources give the same tree and the same unmerged paths whichever order the caller lists them
// in; a commit named twice is merged once. While the steps run, the worktree's branch moves to a
// scratch commit of each step's result (so that the next step's merge base is found as for a real
// merge commit, and conflict markers read "HEAD" as in a merge of one source); it is back at its
// start before the result is staged. The scratch commits are objects only: no ref keeps them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace git_workspace {

// The worktree must be a clean checkout of its branch. Answers whether paths were left unmerged.
// Fails with git's own text when git refuses the merge (an unknown source name, unrelated
// histories, a name that reads as an option is refused first) and with git's text for any step
// that fails; the worktree and its branch are then left as far as they got.
Result<bool> stage_sequential_merge(const std::filesystem::path& worktree, const std::vector<std::string>& sources);

}  // namespace git_workspace
