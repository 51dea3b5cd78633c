/*
 * Binds three merge operations to named, asynchronous commands in a command table. Each entry
 * pairs a signature, which declares argument names, types and the result type, with a handler that
 * moves its work to the blocking pool. There the handler reads its arguments by name, calls the
 * matching git function and turns the result into JSON. The handlers share no state with each
 * other, so the order of the entries carries no data between them.
 */
#include "git/merge_commands.h"

#include "git/blocking_command.h"
#include "git/merge_apply.h"
#include "git/merge_preview.h"

namespace git_workspace {

using command_registry::Call;
using command_registry::Mode;
using command_registry::Reply;
using command_registry::Signature;

// The page's doc text of target_branch_checkout_status, line by line as its bindings show it.
constexpr std::string_view kTargetBranchCheckoutStatusDoc =
    " Whether a branch is currently checked out in a worktree and, if so, whether\n"
    " that worktree has uncommitted changes. Used by the AI-merge UI to gate the\n"
    " \"also move <target> to the merged commit\" option: it must stay disabled when\n"
    " advancing the branch would require a clean checked-out worktree.";

void register_git_merge_commands(command_registry::CommandTable& table) {
  // Argument names are plain strings here and again in the handler, so the compiler can't catch a
  // mismatch: rename or retype an argument in both places.
  table.add(Signature("merge_preview", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::vector<std::string>>("source_branches")
                .arg<std::string>("target_branch")
                .returns<git_workspace::GitMergePreview>(),
            [](Call& call) -> Reply {
              // The inner lambda captures call by reference, so call must stay alive until the
              // pool has finished running it.
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto sources = TRY(call.arg<std::vector<std::string>>("source_branches"));
                auto target = TRY(call.arg<std::string>("target_branch"));
                // The inner TRY unwraps the result first, so a failed preview becomes the
                // command's reply and never reaches to_json.
                return to_json(TRY(merge_preview(repo, sources, target)));
              });
            });
  table.add(Signature("git_merge_apply", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::vector<std::string>>("source_branches")
                .arg<std::string>("target_branch")
                .arg<std::string>("node_id")
                .arg<std::string>("commit_message")
                .arg<std::optional<std::vector<git_workspace::ConflictResolution>>>("conflict_resolutions")
                .returns<git_workspace::GitMergeResult>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // The request is filled completely before git_merge_apply runs, so an argument
                // that fails to read ends the command before any merging starts.
                MergeApplyRequest request;
                request.repo_path = TRY(call.arg<std::string>("repo_path"));
                request.source_branches = TRY(call.arg<std::vector<std::string>>("source_branches"));
                request.target_branch = TRY(call.arg<std::string>("target_branch"));
                request.node_id = TRY(call.arg<std::string>("node_id"));
                request.commit_message = TRY(call.arg<std::string>("commit_message"));
                // The signature wraps this type in std::optional, while optional_arg is given the
                // bare vector type; the other five arguments are read as required.
                request.conflict_resolutions =
                    TRY(call.optional_arg<std::vector<ConflictResolution>>("conflict_resolutions"));
                return to_json(TRY(git_merge_apply(request)));
              });
            });
  table.add(Signature("target_branch_checkout_status", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("target_branch")
                .returns<git_workspace::TargetBranchCheckoutStatus>()
                .doc(kTargetBranchCheckoutStatusDoc),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto target = TRY(call.arg<std::string>("target_branch"));
                // This handler passes on only the repository path and one branch name; no source
                // branches are involved.
                return to_json(TRY(target_branch_checkout_status(repo, target)));
              });
            });
}

}  // namespace git_workspace
