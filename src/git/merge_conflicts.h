// What a merge of several sources leaves at the paths it could not merge, laid out as git lays out
// a merge, so that git's own tools (checkout --ours/--theirs, status, add) work on it:
//
//   - a file that one source alone changed is laid out exactly as git's merge of that source
//     alone lays it out (`git merge-tree`, run as `git merge <name>` would merge): its stages,
//     their modes, and git's file, whose markers read "HEAD" and the source's name;
//   - a file that several sources changed is unmerged with stage 1 the base's version, stage 2 the
//     target's and stage 3 that of the first source (by name) that has the file; none of them
//     holds conflict markers. Its mode is merged as git merges modes, and it shows every side once:
//     the target's text, and each source's text as `git merge-file` merges that source's changes
//     into the target's file, in one block over the lines where they differ (the first and last
//     lines all sides share stay outside it). Where only one source's text differs from the
//     target's, the file is the one git's merge of that source leaves. A binary file, a link or a
//     submodule keeps the target's version (else the first source's), as git keeps "ours"; the
//     version of each other source that differs from the file and the stages (a link beside a
//     file, another binary file) is moved aside, as git moves aside one of two kinds of file it
//     meets at a path: to "<path>~<source name>" ("_0", "_1", ... when that is taken), a file
//     holding that version, listed with it as stage 3 alone. So every source's version is in a
//     file, whatever the order of the sources;
//   - nothing is made up: a path where no side has a file gets none, and a path no side has any
//     version of is not listed.
//
// The conflicted paths are those the merge in turn left conflicted (sequential_merge.h: each
// source's own conflicts with the target among them), each where the merged tree has the file. A
// file that git moved out of a folder's way is one conflicted path whichever steps moved which of
// its versions, named "<path>~HEAD" when the target had it, else "<path>~<first
// source by name that has it>" ("_0", "_1", ... when that is taken). What each source did to a file
// comes from that source's own merge with the target, followed through renames, and the sources
// are taken by name, so the layout is the same whatever their commit ids and the order they are
// listed in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "git/commit_merge.h"
#include "git/sequential_merge.h"
#include "git/source_merges.h"

namespace git_workspace {

struct UnmergedPath {
  std::string path;
  UnmergedStages stages;  // at least one present
};

struct MergeState {
  std::string tree;  // the worktree's files after the merge: the merged tree, each conflicted file in place
  std::vector<UnmergedPath> unmerged;  // in path order
};

// cwd: the merge worktree, whose HEAD is target_commit. sources: as independent_sources answers
// them; own: merge_each_source's answer for them; merged: merge_in_sequence's. Fails with git's
// text.
Result<MergeState> lay_out_conflicts(const std::filesystem::path& cwd, const std::string& target_commit,
                                     const std::vector<MergeSource>& sources, const std::vector<SourceMerge>& own,
                                     const SequentialMerge& merged);

}  // namespace git_workspace
