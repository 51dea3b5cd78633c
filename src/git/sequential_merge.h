// Merges several sources into a target one after another with git's own merges, as objects only:
// nothing here touches a worktree, an index, a ref or a reflog.
//
// git's octopus strategy gives up, leaving nothing to resolve, as soon as a source other than the
// last one conflicts. Merging in turn (commit_merge.h, which follows renames) goes on past a
// conflict: each step merges the next source into the previous step's result. A path a step could
// not merge goes on into the next step holding the version of the side merged into (what the
// target and the sources before had made of it), never git's conflict markers, so no later step
// takes an unresolved conflict for merged content; it stays conflicted through every later step,
// at the place that step leaves it (a source's rename, a folder in its way), whether that source
// touches it or not.
//
// The sources are merged in the order of their names, so the same sources give the same tree and
// the same conflicted paths whichever order they are listed in and whatever their commit ids are.
// A source that another one (or the target) contains is not merged on its own: it is merged with
// the one that contains it, as git's own merge leaves it out (merged before the other, it could
// conflict where the other holds the resolution). So that each step's merge base is found as for
// a real merge, each step's result becomes a commit object whose parents are the
// previous result and the source (identity "Quillbay <quillbay@localhost>", never signed); no ref
// or reflog ever names one, and git's pruning of unreachable objects takes them away in time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace git_workspace {

struct MergeSource {
  std::string name;    // as the caller gave it
  std::string commit;  // full commit id
};

// The sources git's merge into the target merges, in the order given: each commit once (under
// the first name it is given), none the target or another source contains (one git call).
Result<std::vector<MergeSource>> independent_sources(const std::filesystem::path& cwd, const std::string& target_commit,
                                                    const std::vector<MergeSource>& sources);

struct ConflictedPath {
  std::string tree_path;  // where the merged tree holds it (or would)
  // For a file git moved out of a folder's way ("<path>~<commit id>"): the path it had.
  std::optional<std::string> moved_from;
};

struct SequentialMerge {
  // Every change of every source that merged; a conflicted path holds the version of the side
  // merged into at the step that last met it, or nothing when that side had no file there.
  std::string tree;
  std::vector<ConflictedPath> conflicted;  // in tree_path order
};

// sources: as independent_sources answers them, in any order. Fails with git's text when a step fails (histories
// without a common commit, a missing object); what the failed call wrote is unreachable objects.
Result<SequentialMerge> merge_in_sequence(const std::filesystem::path& cwd, const std::string& target_commit,
                                          std::vector<MergeSource> sources);

}  // namespace git_workspace
