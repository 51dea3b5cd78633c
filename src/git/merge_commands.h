// The page's merge commands: "merge_preview", "git_merge_apply" and
// "target_branch_checkout_status". All asynchronous, run on the blocking pool; none takes the
// per-repository lock.
#pragma once

#include "ipc/command_registry.h"

namespace git_workspace {

void register_git_merge_commands(command_registry::CommandTable& table);

}  // namespace git_workspace
