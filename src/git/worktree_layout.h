// Where agent, terminal and merge working copies live, and the two tests that guard every removal.
//
//   <base>                 $QUILLBAY_WORKTREE_ROOT (trimmed, when not blank), else ~/.quillbay/worktrees
//   <base>/<key>/nodes/<node id>          agent worktree (key: stable repository key)
//   <base>/<key>/terminals/<commit>       terminal worktree
//   <git dir>/quillbay/worktrees/<node>   legacy agent worktree (only found, never made)
//   ~/.quillbay/merge-tmp                 merge scratch root
//
// The root folders are created whenever asked for; nothing here changes git's state. Node ids must
// be one plain path component; anything else is refused before a path is formed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/types.h"
#include "ipc/command_registry.h"

namespace git_workspace {

Result<std::filesystem::path> managed_worktree_base();
Result<std::filesystem::path> worktree_root(const std::filesystem::path& repo_path);
Result<std::filesystem::path> terminal_worktree_root(const std::filesystem::path& repo_path);
// The terminal root's path without creating it (for checks that must not touch the disk).
Result<std::filesystem::path> terminal_worktree_root_path(const std::filesystem::path& repo_path);
Result<std::filesystem::path> legacy_worktree_root(const std::filesystem::path& repo_path);
Result<std::filesystem::path> merge_root();

// The node's agent worktree: the managed path when something exists there, else the legacy path
// when something exists there, else the managed path.
Result<std::filesystem::path> resolve_agent_worktree_path(const std::filesystem::path& repo_path,
                                                          std::string_view node_id);

// True when candidate is the node's agent worktree path (managed or legacy), compared component by
// component without canonicalising either side.
Result<bool> is_agent_worktree_path_for_node(const std::filesystem::path& repo_path, std::string_view node_id,
                                             const std::filesystem::path& candidate);

// True when `git worktree list --porcelain` lists candidate (both sides canonicalised when possible).
Result<bool> is_registered_worktree_path(const std::filesystem::path& repo_path,
                                         const std::filesystem::path& candidate);

// Paths of the worktrees that have refs/heads/<branch> checked out, in git's order.
Result<std::vector<std::string>> list_worktrees_for_branch(const std::filesystem::path& repo_path,
                                                           std::string_view branch);

// Where the node's worktree and branch will be; creates the agent root, touches nothing else.
Result<WorktreeInfo> preview_agent_worktree(const std::filesystem::path& repo_path, std::string_view node_id,
                                            std::string_view parent_commit);

// "quillbay/<node id>"
std::string agent_branch_name(std::string_view node_id);

// Equal component sequences: repeated and trailing separators and inner "." ignored; ".." kept as a
// name; byte-exact.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

void register_worktree_layout_commands(command_registry::CommandTable& table);

}  // namespace git_workspace
