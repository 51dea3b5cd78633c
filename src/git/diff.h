// What changed between two commits, and what a commit's tree holds. Read-only: no lock, no writes.
//
// Revisions given here come from outside: one beginning with "-" is refused, and the rest reach git
// after "--end-of-options" (paths after "--", as literal pathspecs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "git/diff_types.h"

namespace git_workspace {

// One line of `git diff --name-status`.
struct NameStatusEntry {
  std::string path;                     // for renames, the new path
  std::optional<std::string> old_path;  // renames only
  FileStatus status = FileStatus::Modified;
  bool operator==(const NameStatusEntry&) const = default;
};

// path (last TAB field of a numstat line, verbatim) -> (additions, deletions)
using NumstatTable = std::unordered_map<std::string, std::pair<uint64_t, uint64_t>>;

// Entries of name-status text in line order; blank lines skipped. A, D and R (score allowed) are read; every other letter (copies, type
// changes) reads as "modified" of the path in the second field.
std::vector<NameStatusEntry> parse_name_status(std::string_view text);
// The same entries read from `git diff --name-status -z`, where paths are never quoted (names
// outside ASCII, or holding a tab or a line break, arrive as they are). A record cut short is dropped.
std::vector<NameStatusEntry> parse_name_status_z(std::string_view bytes);
// Runs `git diff --name-status -z from to` and parses it.
Result<std::vector<NameStatusEntry>> diff_name_status(const std::filesystem::path& repo_path, std::string_view from,
                                                      std::string_view to);

// Never fails: lines with fewer than three fields are ignored, unparsable counts ("-" for binary
// files) read 0, a repeated path keeps its last line.
NumstatTable parse_numstat(std::string_view text);

// The same table read from `git diff --numstat -z`: paths arrive unquoted, and a rename is listed
// under its new path.
NumstatTable parse_numstat_z(std::string_view bytes);

// The new path of a numstat key in git's rename notation ("old => new", "dir/{a => b}/f"); the key
// unchanged when it has none.
std::string rename_notation_new_path(std::string_view key);

// Hunks of one file's unified diff, in order; lines before the first "@@" header are dropped, CRLF
// reads as LF, each kept line ends with "\n".
std::vector<DiffHunk> parse_hunks(std::string_view patch);

// "start[,count]" -> (start, count): start 0 and count 1 when unparsable or missing.
std::pair<uint64_t, uint64_t> parse_range(std::string_view range);

// from/to copied, relationship unrelated, no common ancestor, stats totalled over files.
DiffResult build_diff_result(std::string_view from, std::string_view to, std::vector<FileDiff> files);

// The whole comparison. Two git calls (their -z forms), plus two more for the patches of every file
// when include_content is set (a failed patch call fails the comparison with its error).
// Each file's hunks are those `git diff from to -- path` gives: a renamed file reads as the
// addition of its new path. Paths are git's own names, unquoted.
Result<DiffResult> diff_commits(const std::filesystem::path& repo_path, std::string_view from, std::string_view to,
                                bool include_content);

// One path (new or old path of an entry), always with hunks. "File not found in diff: {}" when the
// path is in neither column.
Result<FileDiff> diff_file_between_commits(const std::filesystem::path& repo_path, std::string_view from,
                                           std::string_view to, std::string_view file_path);

// Every path of the commit's tree, in `git ls-tree -r --name-only -z` order, unquoted.
Result<std::vector<std::string>> list_files_at_commit(const std::filesystem::path& repo_path, std::string_view commit);

// The file's content at the commit, invalid UTF-8 replaced.
Result<std::string> show_file_at_commit(const std::filesystem::path& repo_path, std::string_view commit,
                                        std::string_view file_path);

}  // namespace git_workspace
