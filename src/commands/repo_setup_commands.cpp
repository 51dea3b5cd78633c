/*
 * Registers the commands that check the local tools and that attach, initialise, commit to, branch
 * and check out a repository. Each handler passes its arguments to a git_workspace function inside
 * a job given to on_blocking_pool, and the job builds the reply itself. Paths are declared as
 * AbsolutePath and go on as plain text.
 */
#include "commands/glue.h"

#include "commands/blocking_pool.h"
#include "git/cli_probe.h"
#include "git/repo_setup.h"

namespace page_commands {

void register_repo_setup_commands(command_registry::CommandTable& table) {
  table.add(command("check_local_environment", Mode::async).returns<git_workspace::LocalEnvironmentStatus>(),
            [](Call& call) -> Reply {
              // The check returns its status directly, so there is no TRY here: whatever it finds
              // about the tools reaches the page as data in the reply.
              return on_blocking_pool(call, [] { return Reply(to_json(git_workspace::check_local_environment())); });
            });
  table.add(command("attach_workspace", Mode::async).arg<AbsolutePath>("path").returns<git_workspace::WorkspaceInfo>(),
            [](Call& call, AbsolutePath path) -> Reply {
              // The job captures the handler's locals by reference, so it has to finish before the
              // handler returns. TRY returns from the job, not from the handler, so a failure
              // comes back as the job's own Reply.
              return on_blocking_pool(call, [&]() -> Reply {
                return to_json(TRY(git_workspace::attach_workspace(path.text())));
              });
            });
  table.add(command("init_git_repo", Mode::async).arg<AbsolutePath>("repo_path").returns<std::string>(),
            [](Call& call, AbsolutePath repo) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                return OrderedJson(TRY(git_workspace::init_git_repo(repo.text())));
              });
            });
  table.add(command("commit_uncommitted", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("message")
                .returns<std::string>(),
            [](Call& call, AbsolutePath repo, std::string message) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                return OrderedJson(TRY(git_workspace::commit_uncommitted(repo.text(), message)));
              });
            });
  table.add(command("create_base_branch", Mode::async).arg<AbsolutePath>("repo_path").returns<std::string>(),
            [](Call& call, AbsolutePath repo) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                return OrderedJson(TRY(git_workspace::create_base_branch(repo.text())));
              });
            });
  table.add(command("checkout_commit_detached", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("commit_sha")
                .returns<std::string>(),
            [](Call& call, AbsolutePath repo, std::string commit) -> Reply {
              // The commit text goes on exactly as the page sent it; nothing in this handler
              // checks its form first.
              return on_blocking_pool(call, [&]() -> Reply {
                return OrderedJson(TRY(git_workspace::checkout_commit_detached(repo.text(), commit)));
              });
            });
}

}  // namespace page_commands
