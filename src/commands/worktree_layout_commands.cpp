/*
 * Registers the page command that previews an agent's worktree: the handler runs the git lookup on
 * the blocking pool and replies with its result as JSON.
 */
#include "commands/glue.h"

#include "commands/blocking_pool.h"
#include "git/worktree_layout.h"

namespace page_commands {

void register_worktree_layout_commands(command_registry::CommandTable& table) {
  table.add(command("preview_agent_worktree", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("node_id")
                .arg<std::string>("parent_commit")
                .returns<git_workspace::WorktreeInfo>(),
            [](Call& call, AbsolutePath repo, std::string node, std::string parent) -> Reply {
              // The work borrows the handler's arguments by reference, so it must finish before
              // the handler returns.
              return on_blocking_pool(call, [&]() -> Reply {
                return to_json(TRY(git_workspace::preview_agent_worktree(repo.text(), node, parent)));
              });
            });
}

}  // namespace page_commands
