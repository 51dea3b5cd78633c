/*
 * Makes the git ref, blame and commit candidate functions callable by name. Registration pairs a
 * signature, which declares argument names, argument types and the result type, with a handler
 * that passes its work to on_blocking_pool. There the arguments are read by name, the git function
 * runs, and its result becomes a JSON reply; TRY ends the work at the first failure. Names and
 * types stand once in the signature and again in the handler, and the compiler does not compare
 * the two, so change them together.
 */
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
using command_registry::Signature;

// Adds the commands to the caller's table and keeps no state of its own: the handlers capture
// nothing, and what they need comes through the call.
void register_git_ref_commands(command_registry::CommandTable& table) {
  table.add(Signature("git_compute_blame", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("commit")
                .arg<std::string>("file_path")
                .returns<git_workspace::GitBlameResult>(),
            [](Call& call) -> Reply {
              // The inner lambda holds call by reference, so call must stay alive until the pooled
              // work has finished.
              return on_blocking_pool(call, [&]() -> Reply {
                // Arguments are read inside the pooled work, before git_compute_blame is called,
                // so one that cannot be read ends the command before any blame is computed.
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto commit = TRY(call.arg<std::string>("commit"));
                auto file = TRY(call.arg<std::string>("file_path"));
                return to_json(TRY(git_compute_blame(repo, commit, file)));
              });
            });
  table.add(Signature("create_branch_pointer", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("pointer_name")
                .arg<std::string>("commit_sha")
                .returns<std::string>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto name = TRY(call.arg<std::string>("pointer_name"));
                auto sha = TRY(call.arg<std::string>("commit_sha"));
                // The function's text is wrapped explicitly, so the reply is a JSON string,
                // matching the declared std::string.
                return OrderedJson(TRY(create_branch_pointer(repo, name, sha)));
              });
            });
  table.add(Signature("delete_branch_pointer", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("pointer_name")
                .returns<void>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto name = TRY(call.arg<std::string>("pointer_name"));
                // There is no value to keep, but TRY is still needed: without it a failed deletion
                // would go on to the null reply below and look like success.
                TRY(delete_branch_pointer(repo, name));
                // Null is how a command declared as returning void reports success.
                return OrderedJson(nullptr);
              });
            });
  table.add(Signature("move_branch_pointer", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("pointer_name")
                .arg<std::string>("new_commit_sha")
                .returns<void>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto name = TRY(call.arg<std::string>("pointer_name"));
                auto sha = TRY(call.arg<std::string>("new_commit_sha"));
                // Unlike update_git_ref below, this command takes no expected current commit, so a
                // caller cannot state here which commit it believes the pointer is at.
                TRY(move_branch_pointer(repo, name, sha));
                return OrderedJson(nullptr);
              });
            });
  table.add(Signature("update_git_ref", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("git_ref")
                .arg<std::string>("new_commit_sha")
                .arg<std::optional<std::string>>("expected_current_sha")
                .returns<void>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto ref = TRY(call.arg<std::string>("git_ref"));
                auto sha = TRY(call.arg<std::string>("new_commit_sha"));
                // The signature declares std::optional<std::string>, while optional_arg names only
                // the inner type and answers an optional. TRY still passes on a failure to read
                // the argument, which is different from the argument being absent.
                auto expected = TRY(call.optional_arg<std::string>("expected_current_sha"));
                std::optional<std::string_view> expected_view;
                // The view points into the string held by expected, which therefore has to outlive
                // the call below. When the argument is absent the view stays nullopt, which is
                // distinct from a view of an empty text.
                if (expected) expected_view = *expected;
                TRY(update_git_ref(repo, ref, sha, expected_view));
                return OrderedJson(nullptr);
              });
            });
  table.add(Signature("list_branch_pointers", Mode::async)
                .arg<std::string>("repo_path")
                .returns<std::vector<git_workspace::BranchPointerInfo>>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                // A list result goes through to_json_array, where a single record such as the
                // blame result goes through to_json.
                return to_json_array(TRY(list_branch_pointers(repo)));
              });
            });
  table.add(Signature("list_local_refs", Mode::async)
                .arg<std::string>("repo_path")
                .returns<std::vector<git_workspace::GitLocalRefInfo>>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                return to_json_array(TRY(list_local_refs(repo)));
              });
            });
  table.add(Signature("snapshot_git_refs", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::vector<std::string>>("git_refs")
                .returns<git_workspace::GitRefSnapshot>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                // The refs arrive as one list and are handed over in a single call, so the reply
                // is one snapshot record rather than an array of replies.
                auto refs = TRY(call.arg<std::vector<std::string>>("git_refs"));
                return to_json(TRY(snapshot_git_refs(repo, refs)));
              });
            });
  table.add(Signature("resolve_ref_tip", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("git_ref")
                .returns<std::string>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto ref = TRY(call.arg<std::string>("git_ref"));
                // The result is declared as a plain string, so a ref that cannot be resolved has
                // no null form here: it can only come back as a failure.
                return OrderedJson(TRY(resolve_ref_tip(repo, ref)));
              });
            });
  table.add(Signature("resolve_current_branch_ref", Mode::async)
                .arg<std::string>("repo_path")
                .returns<std::optional<std::string>>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                // Having no current branch ref is an answer, not a failure: an empty optional
                // becomes null, while an error from the lookup still leaves through TRY.
                return record_json::or_null(TRY(resolve_current_branch_ref_sync(repo)));
              });
            });
  table.add(Signature("list_addable_commit_candidates", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("base_commit")
                .arg<std::optional<uint64_t>>("limit")
                .arg<std::optional<std::vector<std::string>>>("known_graph_commits")
                .returns<std::vector<git_workspace::AddableCommitCandidate>>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto base = TRY(call.arg<std::string>("base_commit"));
                // The limit stays optional all the way, so the choice made for an absent limit
                // belongs to list_addable_commit_candidates and not to this handler.
                auto limit = TRY(call.optional_arg<uint64_t>("limit"));
                auto known = TRY(call.optional_arg<std::vector<std::string>>("known_graph_commits"));
                // Absent known commits become an empty list, so leaving the argument out and
                // sending [] give the same call. A limit of 20 with no known commits, for example,
                // passes 20 and {}.
                return to_json_array(
                    TRY(list_addable_commit_candidates(repo, base, limit, known.value_or(std::vector<std::string>{}))));
              });
            });
}

}  // namespace git_workspace
