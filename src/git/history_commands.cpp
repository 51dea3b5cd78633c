#include "git/history_commands.h"

#include "git/blocking_command.h"
#include "git/commit_metadata.h"
#include "git/diff.h"
#include "git/record_json.h"

namespace git_workspace {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

void register_git_history_commands(command_registry::CommandTable& table) {
  table.add("diff_commits", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto from = TRY(call.arg<std::string>("fromCommit"));
      auto to = TRY(call.arg<std::string>("toCommit"));
      auto include_content = TRY(call.arg<bool>("includeContent"));
      return to_json(TRY(diff_commits(repo, from, to, include_content)));
    });
  });
  table.add("diff_file_between_commits", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto from = TRY(call.arg<std::string>("fromCommit"));
      auto to = TRY(call.arg<std::string>("toCommit"));
      auto file = TRY(call.arg<std::string>("filePath"));
      return to_json(TRY(diff_file_between_commits(repo, from, to, file)));
    });
  });
  table.add("show_file_at_commit", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto commit = TRY(call.arg<std::string>("commit"));
      auto file = TRY(call.arg<std::string>("filePath"));
      return OrderedJson(TRY(show_file_at_commit(repo, commit, file)));
    });
  });
  table.add("list_files_at_commit", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto commit = TRY(call.arg<std::string>("commit"));
      return record_json::texts(TRY(list_files_at_commit(repo, commit)));
    });
  });
  table.add("list_missing_commits", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto from = TRY(call.optional_arg<std::string>("fromCommit"));
      auto to = TRY(call.arg<std::string>("toCommit"));
      auto limit = TRY(call.optional_arg<uint64_t>("limit"));
      std::optional<std::string_view> from_view;
      if (from) from_view = *from;
      return to_json_array(TRY(list_missing_commits(repo, from_view, to, limit)));
    });
  });
  table.add("read_commit_metadata", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto sha = TRY(call.arg<std::string>("commitSha"));
      return to_json(TRY(read_commit_metadata_sync(repo, sha)));
    });
  });
  table.add("list_addable_commit_range", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto base = TRY(call.arg<std::string>("baseCommit"));
      auto tip = TRY(call.arg<std::string>("tipCommit"));
      auto limit = TRY(call.optional_arg<uint64_t>("limit"));
      return to_json_array(TRY(list_addable_commit_range(repo, base, tip, limit)));
    });
  });
  table.add("list_all_commits", Mode::async, [](Call& call) -> Reply {
    return on_blocking_pool(call, [&]() -> Reply {
      auto repo = TRY(call.arg<std::string>("repoPath"));
      auto limit = TRY(call.optional_arg<uint64_t>("limit"));
      auto exclusions = TRY(call.optional_arg<std::vector<std::string>>("exclusions"));
      auto descendants_of = TRY(call.optional_arg<std::string>("excludeDescendantsOf"));
      std::optional<std::string_view> descendants_view;
      if (descendants_of) descendants_view = *descendants_of;
      return to_json_array(TRY(list_all_commits(repo, limit, exclusions.value_or(std::vector<std::string>{}),
                                                descendants_view)));
    });
  });
}

}  // namespace git_workspace
