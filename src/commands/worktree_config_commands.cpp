/*
 * Registers the commands that read and save a repository's agent worktree configuration. Both run
 * synchronously, need no store, and reply with the same status type.
 */
#include "commands/glue.h"

#include "git/worktree_config.h"

namespace page_commands {

void register_worktree_config_commands(command_registry::CommandTable& table) {
  table.add(command("get_agent_worktree_config", Mode::sync)
                .arg<AbsolutePath>("repo_path")
                .returns<worktree_config::AgentWorktreeConfigStatus>(),
            [](Call&, AbsolutePath repo) -> Reply {
              return to_json(TRY(worktree_config::get_agent_worktree_config(repo.text())));
            });
  table.add(command("save_agent_worktree_config", Mode::sync)
                .arg<AbsolutePath>("repo_path")
                .arg<worktree_config::AgentWorktreeConfig>("config")
                .returns<worktree_config::AgentWorktreeConfigStatus>(),
            [](Call&, AbsolutePath repo, worktree_config::AgentWorktreeConfig config) -> Reply {
              // The config arrives already converted to its struct and is moved into the save. The
              // reply is the status the save returns, so the page need not read it again.
              return to_json(TRY(worktree_config::save_agent_worktree_config(repo.text(), std::move(config))));
            });
}

}  // namespace page_commands
