/*
 * Fills a command table with entries that answer history questions about a git repository. Each
 * entry pairs a signature, naming the arguments and the result type, with a handler that passes
 * its work to on_blocking_pool. There the arguments are read out of the call, one git function is
 * run and its result is turned into JSON. The handlers share no state of their own, so nothing
 * here depends on the order in which commands are called.
 */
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
using command_registry::Signature;

// An argument's name and type are written twice, in the signature and in the handler that reads
// it, and the compiler does not compare the two. Change both together. An argument declared as
// std::optional<T> is read with optional_arg<T>, the others with arg<T>.
void register_git_history_commands(command_registry::CommandTable& table) {
  table.add(Signature("diff_commits", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("from_commit")
                .arg<std::string>("to_commit")
                .arg<bool>("include_content")
                .returns<git_workspace::DiffResult>(),
            [](Call& call) -> Reply {
              // The inner lambda captures call by reference, so call must stay alive until that
              // lambda has returned.
              return on_blocking_pool(call, [&]() -> Reply {
                // Arguments are read one after another and the first failure ends the lambda, so a
                // bad argument is reported before the diff is started.
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto from = TRY(call.arg<std::string>("from_commit"));
                auto to = TRY(call.arg<std::string>("to_commit"));
                auto include_content = TRY(call.arg<bool>("include_content"));
                // The inner TRY unwraps the result first. A failed diff therefore leaves as the
                // error and to_json only sees a finished value.
                return to_json(TRY(diff_commits(repo, from, to, include_content)));
              });
            });
  table.add(Signature("diff_file_between_commits", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("from_commit")
                .arg<std::string>("to_commit")
                .arg<std::string>("file_path")
                .returns<git_workspace::FileDiff>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto from = TRY(call.arg<std::string>("from_commit"));
                auto to = TRY(call.arg<std::string>("to_commit"));
                auto file = TRY(call.arg<std::string>("file_path"));
                return to_json(TRY(diff_file_between_commits(repo, from, to, file)));
              });
            });
  table.add(Signature("show_file_at_commit", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("commit")
                .arg<std::string>("file_path")
                .returns<std::string>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto commit = TRY(call.arg<std::string>("commit"));
                auto file = TRY(call.arg<std::string>("file_path"));
                // The result is a plain string, not a record, so it becomes a JSON string
                // directly.
                return OrderedJson(TRY(show_file_at_commit(repo, commit, file)));
              });
            });
  table.add(Signature("list_files_at_commit", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("commit")
                .returns<std::vector<std::string>>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto commit = TRY(call.arg<std::string>("commit"));
                return record_json::texts(TRY(list_files_at_commit(repo, commit)));
              });
            });
  table.add(Signature("list_missing_commits", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::optional<std::string>>("from_commit")
                .arg<std::string>("to_commit")
                .arg<std::optional<uint64_t>>("limit")
                .returns<std::vector<git_workspace::GitCommitMetadata>>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                // A missing from_commit is not an error here: it leaves from empty, while
                // to_commit stays required.
                auto from = TRY(call.optional_arg<std::string>("from_commit"));
                auto to = TRY(call.arg<std::string>("to_commit"));
                // No default is filled in: a limit of 20 arrives as 20, and an omitted one is
                // passed on as an empty optional.
                auto limit = TRY(call.optional_arg<uint64_t>("limit"));
                // The view borrows the characters held by from, so from must outlive the call
                // below. Absence stays distinct from an empty string: without from the view is
                // unset, while "" gives a set view of length 0.
                std::optional<std::string_view> from_view;
                if (from) from_view = *from;
                return to_json_array(TRY(list_missing_commits(repo, from_view, to, limit)));
              });
            });
  table.add(Signature("read_commit_metadata", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("commit_sha")
                .returns<git_workspace::GitCommitMetadata>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto sha = TRY(call.arg<std::string>("commit_sha"));
                return to_json(TRY(read_commit_metadata_sync(repo, sha)));
              });
            });
  table.add(Signature("list_addable_commit_range", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("base_commit")
                .arg<std::string>("tip_commit")
                .arg<std::optional<uint64_t>>("limit")
                .returns<std::vector<git_workspace::GitCommitMetadata>>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto base = TRY(call.arg<std::string>("base_commit"));
                auto tip = TRY(call.arg<std::string>("tip_commit"));
                auto limit = TRY(call.optional_arg<uint64_t>("limit"));
                // Unlike the start of list_missing_commits, base is required, so it goes in as a
                // plain string with no optional view.
                return to_json_array(TRY(list_addable_commit_range(repo, base, tip, limit)));
              });
            });
  table.add(Signature("list_all_commits", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::optional<uint64_t>>("limit")
                .arg<std::optional<std::vector<std::string>>>("exclusions")
                .arg<std::optional<std::string>>("exclude_descendants_of")
                .returns<std::vector<git_workspace::GitCommitMetadata>>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto limit = TRY(call.optional_arg<uint64_t>("limit"));
                auto exclusions = TRY(call.optional_arg<std::vector<std::string>>("exclusions"));
                auto descendants_of = TRY(call.optional_arg<std::string>("exclude_descendants_of"));
                // Same borrowing as from_view above: descendants_of owns the text and has to stay
                // in scope until the list is built.
                std::optional<std::string_view> descendants_view;
                if (descendants_of) descendants_view = *descendants_of;
                // Omitted exclusions become an empty vector, so list_all_commits cannot tell them
                // from an empty list that was sent. Limit and descendants_view keep that
                // difference, as they are passed as optionals.
                return to_json_array(TRY(
                    list_all_commits(repo, limit, exclusions.value_or(std::vector<std::string>{}), descendants_view)));
              });
            });
}

}  // namespace git_workspace
