// Where a conflict resolution may write: a repository-relative path that stays inside the merge
// worktree. Resolution paths come from the page (and from the merge reviewer's proposals), so each
// one is checked before anything is written or removed at it.
//
// Every refusal reads "Invalid resolution path `{path}`: {reason}".
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace git_workspace {

// The path's own form, without looking at the disk: not empty, not absolute, no NUL byte, and no
// empty, ".", ".." or ".git" (in any letter case) component.
Status check_resolution_path_form(std::string_view path);

// The file a resolution writes: worktree / path, after the form check and a look at the disk. Each
// parent directory of the path that exists inside the worktree must be a real directory (not a
// symbolic link), and the canonical form of the nearest existing parent must lie inside the
// canonical worktree. The path itself may be a symbolic link: writers replace it, never follow it.
// Check again right before each write; an earlier write may have changed the tree.
Result<std::filesystem::path> resolution_file(const std::filesystem::path& worktree, std::string_view path);

}  // namespace git_workspace
