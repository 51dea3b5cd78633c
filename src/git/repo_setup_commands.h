// The page's commands for attaching and setting up a repository and for checking the local tools.
// All asynchronous; their git and probe work runs on the blocking pool.
#pragma once

#include "ipc/command_registry.h"

namespace git_workspace {

// "check_local_environment", "attach_workspace", "init_git_repo", "commit_uncommitted",
// "create_base_branch", "checkout_commit_detached".
void register_repo_setup_commands(command_registry::CommandTable& table);

}  // namespace git_workspace
