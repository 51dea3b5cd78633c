/*
 * Registers the commands around a merge: previewing it, applying it, and asking whether the target
 * branch is checked out. They are independent calls that share no state here, so an apply does not
 * rely on an earlier preview. All of the git work runs on the blocking pool and the result record
 * becomes the reply.
 */
#include "commands/glue.h"

#include "commands/blocking_pool.h"
#include "git/merge_apply.h"
#include "git/merge_preview.h"

namespace page_commands {

// The page's doc text of target_branch_checkout_status, line by line as its bindings show it.
constexpr std::string_view kTargetBranchCheckoutStatusDoc =
    " Whether a branch is currently checked out in a worktree and, if so, whether\n"
    " that worktree has uncommitted changes. Used by the AI-merge UI to gate the\n"
    " \"also move <target> to the merged commit\" option: it must stay disabled when\n"
    " advancing the branch would require a clean checked-out worktree.";

// Source branches come as a list and the target as a single name, in both the preview and the
// apply.
void register_git_merge_commands(command_registry::CommandTable& table) {
  table.add(command("merge_preview", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::vector<std::string>>("source_branches")
                .arg<std::string>("target_branch")
                .returns<git_workspace::GitMergePreview>(),
            [](Call& call, AbsolutePath repo, std::vector<std::string> sources, std::string target) -> Reply {
              // References to the handler's parameters are enough, since the handler waits for the
              // body's reply before it returns.
              return on_blocking_pool(call, [&]() -> Reply {
                return to_json(TRY(git_workspace::merge_preview(repo.text(), sources, target)));
              });
            });
  table.add(command("git_merge_apply", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::vector<std::string>>("source_branches")
                .arg<std::string>("target_branch")
                .arg<std::string>("node_id")
                .arg<std::string>("commit_message")
                .arg<std::optional<std::vector<git_workspace::ConflictResolution>>>("conflict_resolutions")
                .returns<git_workspace::GitMergeResult>(),
            [](Call& call, AbsolutePath repo, std::vector<std::string> sources, std::string target, std::string node_id,
               std::string commit_message, std::optional<std::vector<git_workspace::ConflictResolution>> conflict_resolutions) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                // The many arguments are gathered into one request with named fields, which keeps
                // target_branch, node_id and commit_message, all strings, from being mixed up by
                // position in the call.
                git_workspace::MergeApplyRequest request;
                request.repo_path = repo.text();
                // Moves out of the handler's own parameter through the reference capture, so the
                // lambda need not be mutable. The body can therefore run only once per call: a
                // second run would find the values moved away.
                request.source_branches = std::move(sources);
                request.target_branch = std::move(target);
                request.node_id = std::move(node_id);
                request.commit_message = std::move(commit_message);
                // Moved as an optional, so the request still tells omitted resolutions from an
                // empty list.
                request.conflict_resolutions = std::move(conflict_resolutions);
                // The request is complete before this call; a failure leaves through TRY and no
                // result record is built.
                return to_json(TRY(git_workspace::git_merge_apply(request)));
              });
            });
  // The doc text is attached to the command's declaration and plays no part in the handler.
  table.add(command("target_branch_checkout_status", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("target_branch")
                .returns<git_workspace::TargetBranchCheckoutStatus>()
                .doc(kTargetBranchCheckoutStatusDoc),
            [](Call& call, AbsolutePath repo, std::string target) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                return to_json(TRY(git_workspace::target_branch_checkout_status(repo.text(), target)));
              });
            });
}

}  // namespace page_commands
