// What merge review asks of git, through the application's one git runner (git/git_runner.h): the
// outside input a review names checked first (revisions resolved to full commit ids, file paths
// kept inside the repository), a file's text at a commit, and the cut that bounds diffs and
// contents before they go to the runner.
//
// Merge review takes no per-repository git lock: it only reads the repository and adds and removes
// its own detached worktrees.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace merge_review {

// "\n...[truncated]"
inline constexpr std::string_view kTruncationMarker = "\n...[truncated]";

// The text unchanged when it has at most limit characters; otherwise its first limit characters
// followed by the marker. Both the test and the cut count characters, never bytes.
std::string truncate_text(std::string text, size_t limit);

// The file's text at the commit ("show {commit}:{path}"), decoded lossily and cut to limit; none
// when git fails (the file or the commit is unknown) or the content holds a zero byte (binary).
// An empty file is an empty text.
std::optional<std::string> show_file_at_commit(const std::filesystem::path& repo, std::string_view commit,
                                               std::string_view path, size_t limit);

// The full id of the commit a revision names in the repository. A revision beginning with "-" is
// refused before git runs ("Invalid revision `{rev}`: a revision must not begin with \"-\""); one
// git cannot resolve fails with git's text ("git [\"rev-parse\", ...] failed: ...").
Result<std::string> resolve_commit(const std::filesystem::path& repo, std::string_view revision);

// A review's file path: relative, without empty, ".", ".." or ".git" components and without NUL;
// "Invalid review file path `{path}`: {why}" otherwise.
Status check_review_file_path(std::string_view path);

}  // namespace merge_review
