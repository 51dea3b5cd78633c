#include "git/ref_commands.h"

#include "git/blame.h"
#include "git/blocking_command.h"
#include "git/commit_candidates.h"
#include "git/refs.h"
#include "git/record_json.h"

namespace git_workspace {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

void register_git_ref_commands(command_registry::CommandTable& table) {
  table.add("git_compute_blame", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto commit = TRY(call.arg<std::string>("commit"));
      auto file = TRY(call.arg<std::string>("filePath"));
      return to_json(TRY(git_compute_blame(repo, commit, file)));
    });
  });
  table.add("create_branch_pointer", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto name = TRY(call.arg<std::string>("pointerName"));
      auto sha = TRY(call.arg<std::string>("commitSha"));
      return OrderedJson(TRY(create_branch_pointer(repo, name, sha)));
    });
  });
  table.add("delete_branch_pointer", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto name = TRY(call.arg<std::string>("pointerName"));
      TRY(delete_branch_pointer(repo, name));
      return OrderedJson(nullptr);
    });
  });
  table.add("move_branch_pointer", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto name = TRY(call.arg<std::string>("pointerName"));
      auto sha = TRY(call.arg<std::string>("newCommitSha"));
      TRY(move_branch_pointer(repo, name, sha));
      return OrderedJson(nullptr);
    });
  });
  table.add("update_git_ref", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto ref = TRY(call.arg<std::string>("gitRef"));
      auto sha = TRY(call.arg<std::string>("newCommitSha"));
      auto expected = TRY(call.optional_arg<std::string>("expectedCurrentSha"));
      std::optional<std::string_view> expected_view;
      if (expected) expected_view = *expected;
      TRY(update_git_ref(repo, ref, sha, expected_view));
      return OrderedJson(nullptr);
    });
  });
  table.add("list_branch_pointers", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      return to_json_array(TRY(list_branch_pointers(repo)));
    });
  });
  table.add("list_local_refs", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      return to_json_array(TRY(list_local_refs(repo)));
    });
  });
  table.add("snapshot_git_refs", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto refs = TRY(call.arg<std::vector<std::string>>("gitRefs"));
      return to_json(TRY(snapshot_git_refs(repo, refs)));
    });
  });
  table.add("resolve_ref_tip", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto ref = TRY(call.arg<std::string>("gitRef"));
      return OrderedJson(TRY(resolve_ref_tip(repo, ref)));
    });
  });
  table.add("resolve_current_branch_ref", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      return record_json::or_null(TRY(resolve_current_branch_ref_sync(repo)));
    });
  });
  table.add("list_addable_commit_candidates", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto base = TRY(call.arg<std::string>("baseCommit"));
      auto limit = TRY(call.optional_arg<uint64_t>("limit"));
      auto known = TRY(call.optional_arg<std::vector<std::string>>("knownGraphCommits"));
      return to_json_array(
          TRY(list_addable_commit_candidates(repo, base, limit, known.value_or(std::vector<std::string>{}))));
    });
  });
}

}  // namespace git_workspace
