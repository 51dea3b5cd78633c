// What a merge of several sources leaves at the paths it could not merge, laid out as git lays out
// a merge of one source, so that git's own tools (checkout --ours/--theirs, status, add) work on it:
//
//   - the index holds each such path unmerged: stage 1 the version the changes are measured from,
//     stage 2 the target's version, stage 3 the version of the first source (in the order given)
//     that has the file; none of them holds conflict markers this merge made;
//   - the worktree holds a file at each such path. Where one source meets the target there, it is
//     exactly the file git's merge of that source alone leaves (its markers read "HEAD" and the
//     source's name); where several sources changed the file, it is the target's text with each
//     source's changes (text_merge.h: every source's side in one block where changes meet). A
//     binary file, a link or a submodule keeps the target's version (else the first source's), as
//     git keeps "ours".
//
// The conflicted paths are those the merge in turn left conflicted (sequential_merge.h) and those
// where some source's own merge with the target could not merge, each where the merged tree has
// the file: a source that conflicts with the target alone conflicts in the merge of all (unless
// another source contains it, and with it the conflict's resolution). A file
// that git moved out of a folder's way is one conflicted path whichever steps moved which of its
// versions, named "<path>~HEAD" when the target had it, else "<path>~<first source that has it>".
// What each source did to a file comes from that source's own merge with the target, followed
// through renames, so the layout is the same whatever the sources' commit ids are.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "git/commit_merge.h"
#include "git/sequential_merge.h"

namespace git_workspace {

struct UnmergedPath {
  std::string path;
  UnmergedStages stages;  // at least one present
};

struct MergeState {
  std::string tree;  // the worktree's files after the merge: the merged tree, each conflicted file in place
  std::vector<UnmergedPath> unmerged;  // in path order
};

// sources: in the order given, each commit once (under its first name), marked as
// mark_contained_sources marks them. Fails with git's text.
Result<MergeState> lay_out_conflicts(const std::filesystem::path& cwd, const std::string& target_commit,
                                     const std::vector<MergeSource>& sources, const SequentialMerge& merged);

}  // namespace git_workspace
