/*
 * Registers the commands for blame, branch pointers and refs, along with the listing of commits
 * that can be added. Some only read the repository, while others create, move or delete a pointer
 * or update a ref. Each handler runs its git_workspace call on the blocking pool and answers with
 * a record, a list, a text or null. Errors come back through TRY as the reply of that one call.
 */
#include "commands/glue.h"

#include "git/blame.h"
#include "commands/blocking_pool.h"
#include "git/commit_candidates.h"
#include "git/refs.h"
#include "git/record_json.h"

namespace page_commands {

// The order of the arg lines decides which value reaches which parameter. Names and commit ids are
// both strings, so the compiler would not notice a pointer_name swapped with a commit_sha.
void register_git_ref_commands(command_registry::CommandTable& table) {
  table.add(command("git_compute_blame", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("commit")
                .arg<std::string>("file_path")
                .returns<git_workspace::GitBlameResult>(),
            [](Call& call, AbsolutePath repo, std::string commit, std::string file) -> Reply {
              // The body borrows the handler's parameters by reference. This holds because the
              // handler returns only once on_blocking_pool has the reply.
              return on_blocking_pool(call, [&]() -> Reply {
                return to_json(TRY(git_workspace::git_compute_blame(repo.text(), commit, file)));
              });
            });
  table.add(command("create_branch_pointer", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("pointer_name")
                .arg<std::string>("commit_sha")
                .returns<std::string>(),
            [](Call& call, AbsolutePath repo, std::string name, std::string sha) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // Creating answers with a text from git_workspace, unlike deleting and moving,
                // which have nothing to report but success.
                return OrderedJson(TRY(git_workspace::create_branch_pointer(repo.text(), name, sha)));
              });
            });
  table.add(command("delete_branch_pointer", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("pointer_name")
                .returns<void>(),
            [](Call& call, AbsolutePath repo, std::string name) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // TRY stands alone because the call yields no value; it is still needed, as an
                // error would otherwise be lost and the page told null, which means success.
                TRY(git_workspace::delete_branch_pointer(repo.text(), name));
                return OrderedJson(nullptr);
              });
            });
  table.add(command("move_branch_pointer", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("pointer_name")
                .arg<std::string>("new_commit_sha")
                .returns<void>(),
            [](Call& call, AbsolutePath repo, std::string name, std::string sha) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // Takes just the new commit. A caller that wants to state which commit it expects
                // the ref to be at has update_git_ref for that.
                TRY(git_workspace::move_branch_pointer(repo.text(), name, sha));
                return OrderedJson(nullptr);
              });
            });
  table.add(command("update_git_ref", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("git_ref")
                .arg<std::string>("new_commit_sha")
                .arg<std::optional<std::string>>("expected_current_sha")
                .returns<void>(),
            [](Call& call, AbsolutePath repo, std::string ref, std::string sha, std::optional<std::string> expected) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // Left absent when the page gave no expected_current_sha, so that an omitted value
                // does not look like an expected empty text.
                std::optional<std::string_view> expected_view;
                // Points into the string inside expected, which the handler's frame keeps alive
                // for the whole call.
                if (expected) expected_view = *expected;
                // Runs inside the body like the reads do, so a slow ref update does not hold an io
                // worker.
                TRY(git_workspace::update_git_ref(repo.text(), ref, sha, expected_view));
                return OrderedJson(nullptr);
              });
            });
  table.add(command("list_branch_pointers", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .returns<std::vector<git_workspace::BranchPointerInfo>>(),
            [](Call& call, AbsolutePath repo) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // The conversion to JSON also happens on the pool thread, so a long list does not
                // burden the calling thread with it.
                return git_workspace::to_json_array(TRY(git_workspace::list_branch_pointers(repo.text())));
              });
            });
  table.add(command("list_local_refs", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .returns<std::vector<git_workspace::GitLocalRefInfo>>(),
            [](Call& call, AbsolutePath repo) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // Answers its own record type, GitLocalRefInfo, so the page must not treat these
                // entries as the branch pointers listed above.
                return git_workspace::to_json_array(TRY(git_workspace::list_local_refs(repo.text())));
              });
            });
  table.add(command("snapshot_git_refs", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::vector<std::string>>("git_refs")
                .returns<git_workspace::GitRefSnapshot>(),
            [](Call& call, AbsolutePath repo, std::vector<std::string> refs) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // The refs go in as one list and come back as one snapshot record, which spares
                // the page a separate call for each ref.
                return to_json(TRY(git_workspace::snapshot_git_refs(repo.text(), refs)));
              });
            });
  table.add(command("resolve_ref_tip", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("git_ref")
                .returns<std::string>(),
            [](Call& call, AbsolutePath repo, std::string ref) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // The reply is a plain text and not optional: if the ref cannot be resolved, the
                // page can learn it only as an error.
                return OrderedJson(TRY(git_workspace::resolve_ref_tip(repo.text(), ref)));
              });
            });
  table.add(command("resolve_current_branch_ref", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .returns<std::optional<std::string>>(),
            [](Call& call, AbsolutePath repo) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // Here an absent result is a normal answer and becomes null, while a failure still
                // leaves through TRY. The page has to handle both.
                return git_workspace::record_json::or_null(TRY(git_workspace::resolve_current_branch_ref_sync(repo.text())));
              });
            });
  table.add(command("list_addable_commit_candidates", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("base_commit")
                .arg<std::optional<uint64_t>>("limit")
                .arg<std::optional<std::vector<std::string>>>("known_graph_commits")
                .returns<std::vector<git_workspace::AddableCommitCandidate>>(),
            [](Call& call, AbsolutePath repo, std::string base, std::optional<uint64_t> limit, std::optional<std::vector<std::string>> known) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // Omitted known_graph_commits are passed as an empty list, the same as sending [].
                // The limit stays optional, so with base_commit alone the call gets an absent
                // limit and no known commits.
                return git_workspace::to_json_array(
                    TRY(git_workspace::list_addable_commit_candidates(repo.text(), base, limit, known.value_or(std::vector<std::string>{}))));
              });
            });
}

}  // namespace page_commands
