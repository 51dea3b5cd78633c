// Reading and writing git's trees and blobs without a worktree: what a tree holds at some paths,
// how one tree became another (renames included), the bytes of blobs, new blobs, and a tree made
// from another by setting or removing paths. Every call runs git's plumbing in cwd (a repository
// or one of its worktrees) and fails with git's text; nothing touches a worktree, its index or a
// ref.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace git_workspace {

// One file of a tree or one stage of an index entry: its mode ("100644", "100755", "120000" for a
// link, "160000" for a submodule) and object id.
struct TreeEntry {
  std::string mode;
  std::string oid;
  bool operator==(const TreeEntry&) const = default;
  bool is_regular_file() const { return mode == "100644" || mode == "100755"; }
};

using TreeEntries = std::map<std::string, TreeEntry>;

// What tree (any tree-ish) holds at paths: the entry of each path that is a file (a link or a
// submodule included), and the paths that are folders. An absent path is in neither.
struct PathsInTree {
  TreeEntries files;
  std::set<std::string> folders;
};
Result<PathsInTree> look_up_paths(const std::filesystem::path& cwd, std::string_view tree,
                                  const std::set<std::string>& paths);

// What became of the files of one tree in another, as `git diff-tree -r -M` pairs them (git's
// rename detection, with the rename limit of its merges).
struct TreeChanges {
  std::map<std::string, std::string> renamed_to;    // old path -> new path
  std::map<std::string, std::string> renamed_from;  // new path -> old path
  std::set<std::string> added;                      // new paths not paired with an old one
  std::set<std::string> deleted;                    // old paths not paired with a new one
};
Result<TreeChanges> changes_between(const std::filesystem::path& cwd, std::string_view from, std::string_view to);

// The bytes of each blob, by object id.
Result<std::map<std::string, std::string>> read_blobs(const std::filesystem::path& cwd, const std::set<std::string>& oids);

// Writes each text as a blob, exactly (no filter), in one git call; their object ids, in order.
Result<std::vector<std::string>> write_blobs(const std::filesystem::path& cwd, const std::vector<std::string>& texts);

// Writes a tree equal to base (a tree's object id) but for the edits: each path gets its entry, or goes when it has
// none. The edits run in a scratch index of their own, in path order; a path set where base has a
// directory (or where a folder of it is a file) replaces what is in the way, as git's index does.
Result<std::string> edit_tree(const std::filesystem::path& cwd, std::string_view base,
                              const std::map<std::string, std::optional<TreeEntry>>& edits);

}  // namespace git_workspace
