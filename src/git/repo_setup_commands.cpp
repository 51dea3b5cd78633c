/*
 * Fills a command table with six entries, each pairing a signature with a handler that passes its
 * work to on_blocking_pool. Inside that work a handler reads its arguments by name, calls a set-up
 * function or the tool probe, and turns the answer into a JSON reply. TRY ends the work at the
 * first failure, so no git command starts when an argument cannot be read. An argument's name and
 * type stand both in the signature and in call.arg, and must change together.
 */
#include "git/repo_setup_commands.h"

#include "git/blocking_command.h"
#include "git/cli_probe.h"
#include "git/repo_setup.h"

namespace git_workspace {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;
using command_registry::Signature;

void register_repo_setup_commands(command_registry::CommandTable& table) {
  table.add(Signature("check_local_environment", Mode::async).returns<git_workspace::LocalEnvironmentStatus>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [] { return Reply(to_json(check_local_environment())); });
            });
  table.add(Signature("attach_workspace", Mode::async).arg<std::string>("path").returns<git_workspace::WorkspaceInfo>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto path = TRY(call.arg<std::string>("path"));
                // A folder outside any working tree is an ordinary reply with needs_git_init set,
                // not an error.
                return to_json(TRY(attach_workspace(path)));
              });
            });
  table.add(Signature("init_git_repo", Mode::async).arg<std::string>("repo_path").returns<std::string>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                // The new commit id is a plain string, so it is wrapped as a JSON string instead
                // of going through to_json.
                return OrderedJson(TRY(init_git_repo(repo)));
              });
            });
  table.add(Signature("commit_uncommitted", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("message")
                .returns<std::string>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                auto message = TRY(call.arg<std::string>("message"));
                return OrderedJson(TRY(commit_uncommitted(repo, message)));
              });
            });
  table.add(Signature("create_base_branch", Mode::async).arg<std::string>("repo_path").returns<std::string>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                return OrderedJson(TRY(create_base_branch(repo)));
              });
            });
  table.add(Signature("checkout_commit_detached", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("commit_sha")
                .returns<std::string>(),
            [](Call& call) -> Reply {
              return on_blocking_pool(call, [&]() -> Reply {
                auto repo = TRY(call.arg<std::string>("repo_path"));
                // Whatever its name suggests, commit_sha may be any commit-ish, such as a branch
                // name; the reply is the full id it resolved to.
                auto commit = TRY(call.arg<std::string>("commit_sha"));
                return OrderedJson(TRY(checkout_commit_detached(repo, commit)));
              });
            });
}

}  // namespace git_workspace
