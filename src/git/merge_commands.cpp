#include "git/merge_commands.h"

#include "git/blocking_command.h"
#include "git/merge_apply.h"
#include "git/merge_preview.h"

namespace git_workspace {

using command_registry::Call;
using command_registry::Mode;
using command_registry::Reply;

void register_git_merge_commands(command_registry::CommandTable& table) {
  table.add("merge_preview", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto sources = TRY(call.arg<std::vector<std::string>>("sourceBranches"));
      auto target = TRY(call.arg<std::string>("targetBranch"));
      return to_json(TRY(merge_preview(repo, sources, target)));
    });
  });
  table.add("git_merge_apply", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      MergeApplyRequest request;
      request.repo_path = TRY(call.arg<std::string>("repoPath"));
      request.source_branches = TRY(call.arg<std::vector<std::string>>("sourceBranches"));
      request.target_branch = TRY(call.arg<std::string>("targetBranch"));
      request.node_id = TRY(call.arg<std::string>("nodeId"));
      request.commit_message = TRY(call.arg<std::string>("commitMessage"));
      request.conflict_resolutions = TRY(call.optional_arg<std::vector<ConflictResolution>>("conflictResolutions"));
      return to_json(TRY(git_merge_apply(request)));
    });
  });
  table.add("target_branch_checkout_status", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto target = TRY(call.arg<std::string>("targetBranch"));
      return to_json(TRY(target_branch_checkout_status(repo, target)));
    });
  });
}

}  // namespace git_workspace
