#include "git/repo_path.h"

#include <filesystem>
#include <system_error>

#include "common/absolute_path.h"
#include "common/os_error.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "git/git_runner.h"

namespace git_workspace {

Result<std::string> check_local_repo_path(std::string_view path, std::chrono::milliseconds git_deadline) {
  const std::string_view trimmed = common::utf8::trim(path);
  if (trimmed.empty()) return fail("Local repo path is required.");
  // A relative folder would be resolved against the application's own working folder.
  TRY(common::check_absolute_path("Local repo path", trimmed));

  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(trimmed), ec);
  // The path is the caller's: a message shows only its beginning, however long it is.
  const std::string shown = common::cut_for_message(trimmed);
  if (ec) return fail("Cannot access local repo path " + shown + ": " + common::os_error_text(ec));
  if (!std::filesystem::is_directory(canonical, ec) || ec) return fail("Local repo path is not a directory.");

  auto outcome = run_git_until_deadline(canonical, {"rev-parse", "--is-inside-work-tree"},
                                        {.deadline = git_deadline});
  const auto run_failure = [&](std::string_view why) {
    return fail("Failed to run git for local repo path " + shown + ": " + std::string(why));
  };
  if (!outcome) return run_failure(outcome.error());
  // A git that hangs (a stalled network mount) must not hold up its caller; its group is killed.
  if (!*outcome) return run_failure("no answer within " + std::to_string(git_deadline.count()) + " ms");
  const std::string answer = common::utf8::decode_lossy((*outcome)->stdout_bytes);
  if (!(*outcome)->success() || common::utf8::trim(answer) != "true")
    return fail("Local repo path is not a git worktree.");
  return common::utf8::decode_lossy(canonical.native());
}

Result<std::string> canonical_local_repo_path(std::string_view path) {
  return check_local_repo_path(path, kRepoPathGitDeadline);
}

}  // namespace git_workspace
