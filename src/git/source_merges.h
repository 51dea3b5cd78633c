// The sources of a merge, and git's own merge of each of them alone with the target, as objects
// only: nothing here touches a worktree, an index, a ref or a reflog.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "git/commit_merge.h"
#include "git/tree_objects.h"

namespace git_workspace {

struct MergeSource {
  std::string name;    // as the caller gave it
  std::string commit;  // full commit id
};

// The sources git's merge into the target merges, in the order given: each commit once (under
// the first name it is given), none the target or another source contains (one git call).
Result<std::vector<MergeSource>> independent_sources(const std::filesystem::path& cwd, const std::string& target_commit,
                                                    const std::vector<MergeSource>& sources);

// One source's merge with the target alone.
struct SourceMerge {
  // What git's markers and moved-aside names call the source: its name, as in `git merge <name>`;
  // its commit id when the name does not mean that commit in cwd (a branch that moved meanwhile).
  std::string label;
  // git's answer (`git merge-tree` of HEAD and the label): markers read "HEAD" and the label, and a
  // file moved out of a folder's way is "<path>~HEAD" or "<path>~<label>".
  CommitMerge merge;
  // The merged tree with every unmerged path the target has a version of at that version ("ours",
  // as git's stage 2 gives it): the target with the source's changes that merged, and no conflict
  // marker.
  std::string held_tree;
  // From the target's tree to held_tree, renames paired by git (no file with markers is compared).
  TreeChanges changes;
};

// Each source's merge with the target, in the order of sources. cwd is the merge worktree, whose
// HEAD is the target. Fails with git's text.
Result<std::vector<SourceMerge>> merge_each_source(const std::filesystem::path& cwd,
                                                   const std::vector<MergeSource>& sources);

// The name git gives a side in "<path>~<label>" of a file it moves aside: each "/" as "_".
std::string moved_aside_label(std::string label);

}  // namespace git_workspace
