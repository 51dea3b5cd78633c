/*
 * Registers the read commands for git history: diffs, files at a commit, commit metadata and
 * several commit listings. Each handler receives decoded arguments, hands one git_workspace call
 * to the blocking pool and turns the result into JSON inside the body. Errors from git return
 * through the body as the command's reply, so the handlers need no error code of their own.
 */
#include "commands/glue.h"

#include "commands/blocking_pool.h"
#include "git/commit_metadata.h"
#include "git/diff.h"
#include "git/record_json.h"

namespace page_commands {

// The arg lines and the lambda's parameters must stay in the same order. Commits and file paths
// are all plain strings, so swapping from and to, for example, would compile and reverse the diff.
void register_git_history_commands(command_registry::CommandTable& table) {
  table.add(command("diff_commits", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("from_commit")
                .arg<std::string>("to_commit")
                .arg<bool>("include_content")
                .returns<git_workspace::DiffResult>(),
            [](Call& call, AbsolutePath repo, std::string from, std::string to, bool include_content) -> Reply {
              // The body captures by reference, which relies on on_blocking_pool answering only
              // with the body's reply: the handler's parameters stay alive until then. Work that
              // went on after the handler returned would have to own its arguments.
              return on_blocking_pool(call, [&]() -> Reply {
                // The body spells out Reply as its return type because TRY may return an error
                // here while the normal path returns JSON; both have to convert to one type.
                return to_json(TRY(git_workspace::diff_commits(repo.text(), from, to, include_content)));
              });
            });
  table.add(command("diff_file_between_commits", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("from_commit")
                .arg<std::string>("to_commit")
                .arg<std::string>("file_path")
                .returns<git_workspace::FileDiff>(),
            [](Call& call, AbsolutePath repo, std::string from, std::string to, std::string file) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // Answers a single file's diff, so the page can fetch one file without asking for
                // the whole diff with content.
                return to_json(TRY(git_workspace::diff_file_between_commits(repo.text(), from, to, file)));
              });
            });
  table.add(command("show_file_at_commit", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("commit")
                .arg<std::string>("file_path")
                .returns<std::string>(),
            [](Call& call, AbsolutePath repo, std::string commit, std::string file) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // The file's content is the reply itself, as a JSON string and not wrapped in a
                // record.
                return OrderedJson(TRY(git_workspace::show_file_at_commit(repo.text(), commit, file)));
              });
            });
  table.add(command("list_files_at_commit", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("commit")
                .returns<std::vector<std::string>>(),
            [](Call& call, AbsolutePath repo, std::string commit) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // The paths are plain strings, so they go through the text helper; the listings of
                // commits below use to_json_array for their records.
                return git_workspace::record_json::texts(TRY(git_workspace::list_files_at_commit(repo.text(), commit)));
              });
            });
  table.add(command("list_missing_commits", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::optional<std::string>>("from_commit")
                .arg<std::string>("to_commit")
                .arg<std::optional<uint64_t>>("limit")
                .returns<std::vector<git_workspace::GitCommitMetadata>>(),
            [](Call& call, AbsolutePath repo, std::optional<std::string> from, std::string to, std::optional<uint64_t> limit) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // The view stays absent when from_commit was omitted, so the listing can tell no
                // starting commit from an empty text.
                std::optional<std::string_view> from_view;
                // The view points into from, which lives in the handler's frame and outlasts the
                // call. A view of a temporary string would dangle.
                if (from) from_view = *from;
                // The limit is passed on as an optional; no default is filled in at this level.
                return git_workspace::to_json_array(TRY(git_workspace::list_missing_commits(repo.text(), from_view, to, limit)));
              });
            });
  table.add(command("read_commit_metadata", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("commit_sha")
                .returns<git_workspace::GitCommitMetadata>(),
            [](Call& call, AbsolutePath repo, std::string sha) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // The function runs synchronously and therefore belongs inside the pool body, not
                // directly in the handler.
                return to_json(TRY(git_workspace::read_commit_metadata_sync(repo.text(), sha)));
              });
            });
  table.add(command("list_addable_commit_range", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("base_commit")
                .arg<std::string>("tip_commit")
                .arg<std::optional<uint64_t>>("limit")
                .returns<std::vector<git_workspace::GitCommitMetadata>>(),
            [](Call& call, AbsolutePath repo, std::string base, std::string tip, std::optional<uint64_t> limit) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // Unlike list_missing_commits, both ends of the range are required here, so they
                // go on as strings without an optional view.
                return git_workspace::to_json_array(TRY(git_workspace::list_addable_commit_range(repo.text(), base, tip, limit)));
              });
            });
  table.add(command("list_all_commits", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::optional<uint64_t>>("limit")
                .arg<std::optional<std::vector<std::string>>>("exclusions")
                .arg<std::optional<std::string>>("exclude_descendants_of")
                .returns<std::vector<git_workspace::GitCommitMetadata>>(),
            [](Call& call, AbsolutePath repo, std::optional<uint64_t> limit, std::optional<std::vector<std::string>> exclusions, std::optional<std::string> descendants_of) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // Built like from_view above: absent when the argument was omitted, otherwise a
                // view into the handler's own string.
                std::optional<std::string_view> descendants_view;
                if (descendants_of) descendants_view = *descendants_of;
                // Omitted exclusions become an empty list, so leaving them out and sending [] mean
                // the same. This differs from limit and descendants_view, which stay absent. The
                // list made by value_or lives until the call has returned.
                return git_workspace::to_json_array(TRY(
                    git_workspace::list_all_commits(repo.text(), limit, exclusions.value_or(std::vector<std::string>{}), descendants_view)));
              });
            });
}

}  // namespace page_commands
