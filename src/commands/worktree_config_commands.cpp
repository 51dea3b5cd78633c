#include "commands/glue.h"

#include "git/worktree_config.h"

namespace page_commands {

void register_worktree_config_commands(command_registry::CommandTable& table) {
  table.add(command("get_agent_worktree_config", Mode::sync)
                .arg<std::string>("repo_path")
                .returns<worktree_config::AgentWorktreeConfigStatus>(),
            [](Call&, std::string repo) -> Reply {
              return to_json(TRY(worktree_config::get_agent_worktree_config(repo)));
            });
  table.add(command("save_agent_worktree_config", Mode::sync)
                .arg<std::string>("repo_path")
                .arg<worktree_config::AgentWorktreeConfig>("config")
                .returns<worktree_config::AgentWorktreeConfigStatus>(),
            [](Call&, std::string repo, worktree_config::AgentWorktreeConfig config) -> Reply {
              return to_json(TRY(worktree_config::save_agent_worktree_config(repo, std::move(config))));
            });
}

}  // namespace page_commands
