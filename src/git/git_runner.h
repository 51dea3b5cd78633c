// The one way the application starts the `git` program.
//
// git runs on the process module with exactly the given arguments (no shell), the given working
// directory, the inherited environment with this instance's mark (QUILLBAY_INSTANCE,
// process/process_table.h) and an empty standard input (or the caller's input), as the leader of
// its own process group; standard output and standard error are drained together, so a child that
// writes a lot to either never blocks. A git that does not finish within its deadline (120 s unless the caller says
// otherwise) is stopped with everything it started (hooks, helpers): SIGTERM to the group, two
// seconds, SIGKILL. Every failure reads "git {args} failed: {why}", where {args} is the argument
// list in list form (["rev-parse", "HEAD"]). The calls block: run them on a blocking thread.
//
// Input from outside (the page, agents, stored payloads, the cloud) must never reach git as an
// option. The helpers at the end of this header are the single place that rule lives:
//   - revisions: refuse_option_revision() before use, and kEndOfOptions ahead of them wherever the
//     git command accepts it (git 2.39 accepts it everywhere except `rev-parse`);
//   - paths: always after kPathSeparator ("--"), each through literal_pathspec() where git reads
//     pathspecs (add, reset, diff, log, ls-files, checkout …) so that glob characters and pathspec
//     magic in a file name mean that file only; check-ignore, which reads file names yet still
//     parses leading magic and refuses ":(literal)", takes literal_path_argument() instead;
//     blame, hash-object and <rev>:<path> take a name as it is and need neither;
//   - names that become one path component (node ids): check_path_component().
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace git_workspace {

using GitArgs = std::vector<std::string>;

// How long one git command may run before it is stopped.
inline constexpr std::chrono::seconds kGitDeadline{120};
// The most bytes kept of each of git's output streams; more fails the command.
inline constexpr size_t kGitMaxOutputBytes = 256u << 20;

struct GitRunOptions {
  std::chrono::milliseconds deadline = kGitDeadline;
  // What git reads on its standard input (commands such as cat-file --batch-check take their
  // requests there); empty input when absent.
  std::optional<std::string> input = std::nullopt;
  // An index file of the caller's own (GIT_INDEX_FILE) in place of the repository's: plumbing that
  // builds trees (read-tree, update-index, write-tree) then leaves the worktree's index alone.
  std::optional<std::filesystem::path> index_file = std::nullopt;
  // git's messages untranslated (LC_ALL=C), for a caller that reads them.
  bool untranslated_messages = false;
};

// What a finished git child left behind. Output is kept as raw bytes.
struct GitOutcome {
  int wait_status = 0;  // as waitpid reported it
  std::string stdout_bytes;
  std::string stderr_bytes;

  // The child exited normally with code 0.
  bool success() const;
  // The exit code, or -1 when the child was killed by a signal.
  int exit_code() const;
};

// Runs git and returns its outcome whatever the exit status. git runs only in an absolute working
// folder: any other cwd (the empty one included) fails without starting it, with "git {args}
// failed: the working folder must be an absolute path, got {cwd quoted}", since git would act in
// the application's own working folder. Fails when the program cannot be
// started (not on PATH, working directory missing, resources exhausted), with
// "git {args} failed: {os error text}"; when the deadline passed ("git {args} failed: timed out
// after {ms}ms"); and when its output exceeds kGitMaxOutputBytes or cannot be read or the child
// cannot be waited for or stopped (the process module's text after "failed: ").
Result<GitOutcome> run_git_with_status(const std::filesystem::path& cwd, const GitArgs& args,
                                       const GitRunOptions& options = {});

// As run_git_with_status, for a caller that words its own failures: no outcome when the deadline
// passed (git and its group stopped), and failures carry only what went wrong (the operating
// system's error text when git cannot be started), without the "git {args} failed: " prefix.
Result<std::optional<GitOutcome>> run_git_until_deadline(const std::filesystem::path& cwd, const GitArgs& args,
                                                         const GitRunOptions& options = {});

// Runs git and returns its standard output decoded as UTF-8 (invalid sequences replaced), untrimmed.
// A non-zero exit fails with "git {args} failed: {trimmed stderr, else trimmed stdout}".
Result<std::string> run_git(const std::filesystem::path& cwd, const GitArgs& args,
                            const GitRunOptions& options = {});

// As run_git, taking the argument list by value (callers that build it on the fly).
Result<std::string> run_git_owned(const std::filesystem::path& cwd, GitArgs args);

// As run_git, but standard output is returned as the raw bytes git wrote (file contents).
Result<std::string> run_git_bytes(const std::filesystem::path& cwd, const GitArgs& args,
                                  const GitRunOptions& options = {});

// ["a", "b"]: each argument double-quoted with quotes, backslashes and control characters escaped.
std::string format_arg_list(const GitArgs& args);

// "git {format_arg_list(args)} failed: {detail}"
std::string git_failure_text(const GitArgs& args, std::string_view detail);

// The text run_git fails with for an outcome that is not a success:
// "git {args} failed: {trimmed stderr, else trimmed stdout}"; when a signal ended git, how it ended
// ("signal: 9 (SIGKILL)") follows the output in parentheses, or stands alone when git said nothing.
std::string git_outcome_failure_text(const GitArgs& args, const GitOutcome& outcome);

// ---- Outside input ----------------------------------------------------------------------------

// Ends git's option parsing: everything after it is a revision (or, after "--", a path).
inline constexpr std::string_view kEndOfOptions = "--end-of-options";
// Separates revisions from paths.
inline constexpr std::string_view kPathSeparator = "--";

// Refuses a revision, ref or range that git would read as an option:
// "Invalid revision `{rev}`: a revision must not begin with \"-\"".
Status refuse_option_revision(std::string_view revision);

// A path for a git command that reads pathspecs: ":(literal)" + path. git then takes the name as
// it is ("*", "[ab].txt" and ":!x" are those files); the flag form (--literal-pathspecs) is not
// used because git hands it on to hooks through the environment and check-ignore refuses it.
std::string literal_pathspec(std::string_view path);
// The same path as an exclusion, ":(exclude,literal)" + path: the other pathspecs of the command
// then match everything but that path (and, for a directory, what lies in it).
std::string excluded_literal_pathspec(std::string_view path);

// A path relative to git's working directory for a git command that reads file names but parses a
// leading ":" as pathspec magic (check-ignore): "./" + path, so a name such as ":/x" is that name
// and not "x" at the repository's top.
std::string literal_path_argument(std::string_view path);

// Checks that name is one plain path component: not empty, not "." or "..", no "/" and no NUL.
// what names the value in the error: "Invalid {what} `{name}`: must be a single path component".
Status check_path_component(std::string_view name, std::string_view what = "node id");

}  // namespace git_workspace
