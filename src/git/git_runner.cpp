#include "git/git_runner.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/absolute_path.h"
#include "common/os_error.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "process/process_runner.h"
#include "process/process_table.h"

namespace git_workspace {

namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(common::last_os_error_text());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string trimmed_lossy(std::string_view bytes) {
  std::string text = common::utf8::decode_lossy(bytes);
  return std::string(common::utf8::trim(text));
}

}  // namespace

bool GitOutcome::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

int GitOutcome::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::string format_arg_list(const GitArgs& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::quote_for_message(args[i]);
  }
  out += "]";
  return out;
}

std::string git_failure_text(const GitArgs& args, std::string_view detail) {
  return "git " + format_arg_list(args) + " failed: " + std::string(detail);
}

Result<std::optional<GitOutcome>> run_git_until_deadline(const std::filesystem::path& cwd, const GitArgs& args,
                                                         const GitRunOptions& options) {
  // git in a folder that is not absolute would act in whatever folder the application runs in.
  TRY(common::check_absolute_path("the working folder", cwd.native()));
  child_process::Command command("git");
  command.args(args).stdin_mode(child_process::Stdio::null);
  // A git (and the hooks it runs) that outlives a crashed instance is known as that instance's by
  // this mark, so the next start can end it before it touches the worktree.
  command.env(process_table::kInstanceVariable, process_table::instance_marker());
  if (options.index_file) command.env("GIT_INDEX_FILE", options.index_file->string());
  if (options.untranslated_messages) command.env("LC_ALL", "C");
  // The input waits in an anonymous in-memory file: git reads it at its own pace while its output is
  // drained, so neither side can block the other.
  child_process::UniqueFd input;
  if (options.input) {
    input.reset(::memfd_create("git-input", MFD_CLOEXEC));
    if (!input) return fail(common::last_os_error_text());
    TRY(write_all(input.get(), *options.input));
    if (::lseek(input.get(), 0, SEEK_SET) != 0) return fail(common::last_os_error_text());
    command.stdin_from(input.get());
  }
  command.current_dir(cwd);
  process_runner::RunLimits limits;
  limits.timeout = options.deadline;
  limits.max_output_bytes = kGitMaxOutputBytes;
  auto ran = process_runner::run(std::move(command), limits, "git");
  if (!ran) {
    const auto& error = ran.error();
    using Kind = process_runner::CommandOutputError::Kind;
    const bool bare = error.kind == Kind::Spawn || error.kind == Kind::EndedByTheStop || error.kind == Kind::Cancelled;
    return fail(bare ? error.error : error.message());
  }
  if (ran->timed_out) return std::optional<GitOutcome>();
  // A descendant that kept git's pipes open after git exited (a hook's background job) was given
  // up on; git's own answer is complete.
  GitOutcome outcome;
  outcome.wait_status = ran->status.raw();
  outcome.stdout_bytes.assign(ran->stdout_bytes.begin(), ran->stdout_bytes.end());
  outcome.stderr_bytes.assign(ran->stderr_bytes.begin(), ran->stderr_bytes.end());
  return std::optional<GitOutcome>(std::move(outcome));
}

Result<GitOutcome> run_git_with_status(const std::filesystem::path& cwd, const GitArgs& args,
                                       const GitRunOptions& options) {
  auto ran = run_git_until_deadline(cwd, args, options);
  if (!ran) return fail(git_failure_text(args, ran.error()));
  if (!*ran) return fail(git_failure_text(args, "timed out after " + std::to_string(options.deadline.count()) + "ms"));
  return std::move(**ran);
}

Result<std::string> run_git_bytes(const std::filesystem::path& cwd, const GitArgs& args,
                                  const GitRunOptions& options) {
  GitOutcome outcome = TRY(run_git_with_status(cwd, args, options));
  if (outcome.success()) return std::move(outcome.stdout_bytes);
  return fail(git_outcome_failure_text(args, outcome));
}

std::string git_outcome_failure_text(const GitArgs& args, const GitOutcome& outcome) {
  std::string detail = trimmed_lossy(outcome.stderr_bytes);
  if (detail.empty()) detail = trimmed_lossy(outcome.stdout_bytes);
  // A git ended by a signal often says nothing: how it ended is the one thing to tell.
  const child_process::ExitStatus status(outcome.wait_status);
  if (status.signal()) detail = detail.empty() ? status.to_string() : detail + " (" + status.to_string() + ")";
  return git_failure_text(args, detail);
}

Result<std::string> run_git(const std::filesystem::path& cwd, const GitArgs& args, const GitRunOptions& options) {
  std::string bytes = TRY(run_git_bytes(cwd, args, options));
  return common::utf8::decode_lossy(bytes);
}

Result<std::string> run_git_owned(const std::filesystem::path& cwd, GitArgs args) {
  return run_git(cwd, args);
}

Status refuse_option_revision(std::string_view revision) {
  if (revision.starts_with('-'))
    return fail("Invalid revision `" + std::string(revision) + "`: a revision must not begin with \"-\"");
  return {};
}

std::string literal_pathspec(std::string_view path) { return ":(literal)" + std::string(path); }

std::string excluded_literal_pathspec(std::string_view path) { return ":(exclude,literal)" + std::string(path); }

std::string literal_path_argument(std::string_view path) { return "./" + std::string(path); }

Status check_path_component(std::string_view name, std::string_view what) {
  bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
               name.find('\0') == std::string_view::npos;
  if (!plain)
    return fail("Invalid " + std::string(what) + " `" + std::string(name) + "`: must be a single path component");
  return {};
}

}  // namespace git_workspace
