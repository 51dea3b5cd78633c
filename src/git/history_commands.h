// The page's commands that read a repository's history: diffs, files at a commit, commit metadata
// and commit lists. All asynchronous, all read-only.
#pragma once

#include "ipc/command_registry.h"

namespace git_workspace {

// "diff_commits", "diff_file_between_commits", "show_file_at_commit", "list_files_at_commit",
// "list_missing_commits", "read_commit_metadata", "list_addable_commit_range", "list_all_commits".
void register_git_history_commands(command_registry::CommandTable& table);

}  // namespace git_workspace
