#include "git/repo_setup_commands.h"

#include "git/blocking_command.h"
#include "git/cli_probe.h"
#include "git/repo_setup.h"

namespace git_workspace {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

void register_repo_setup_commands(command_registry::CommandTable& table) {
  table.add("check_local_environment", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [] { return Reply(to_json(check_local_environment())); });
  });
  table.add("attach_workspace", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto path = TRY(call.arg<std::string>("path"));
      return to_json(TRY(attach_workspace(path)));
    });
  });
  table.add("init_git_repo", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      return OrderedJson(TRY(init_git_repo(repo)));
    });
  });
  table.add("commit_uncommitted", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto message = TRY(call.arg<std::string>("message"));
      return OrderedJson(TRY(commit_uncommitted(repo, message)));
    });
  });
  table.add("create_base_branch", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      return OrderedJson(TRY(create_base_branch(repo)));
    });
  });
  table.add("checkout_commit_detached", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto commit = TRY(call.arg<std::string>("commitSha"));
      return OrderedJson(TRY(checkout_commit_detached(repo, commit)));
    });
  });
}

}  // namespace git_workspace
