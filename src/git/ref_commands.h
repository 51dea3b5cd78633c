// The page's commands on a repository's refs and pointers, the commits it can add on top of a node,
// and blame. All asynchronous; none takes the per-repository lock.
#pragma once

#include "ipc/command_registry.h"

namespace git_workspace {

// "git_compute_blame", "create_branch_pointer", "delete_branch_pointer", "move_branch_pointer",
// "update_git_ref", "list_branch_pointers", "list_local_refs", "snapshot_git_refs",
// "resolve_ref_tip", "resolve_current_branch_ref", "list_addable_commit_candidates".
void register_git_ref_commands(command_registry::CommandTable& table);

}  // namespace git_workspace
