#include "commands/page_commands.h"

#include "ipc/command_registry.h"

#include "git/worktree_config.h"

namespace page_commands {

using namespace ::worktree_config;

void register_worktree_config_commands(command_registry::CommandTable& table) {
  using command_registry::Call;
  using command_registry::Mode;
  using command_registry::Reply;
  using command_registry::command;
  table.add(command("get_agent_worktree_config", Mode::sync)
                .arg<std::string>("repo_path")
                .returns<worktree_config::AgentWorktreeConfigStatus>(),
            [](Call&, std::string repo) -> Reply {
              return to_json(TRY(get_agent_worktree_config(repo)));
            });
  table.add(command("save_agent_worktree_config", Mode::sync)
                .arg<std::string>("repo_path")
                .arg<worktree_config::AgentWorktreeConfig>("config")
                .returns<worktree_config::AgentWorktreeConfigStatus>(),
            [](Call&, std::string repo, AgentWorktreeConfig config) -> Reply {
              return to_json(TRY(save_agent_worktree_config(repo, std::move(config))));
            });
}

}  // namespace page_commands
