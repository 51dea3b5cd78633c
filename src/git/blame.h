// Line-by-line blame of one file at one commit: for every line, the commit that last changed it.
// The page's "git_compute_blame" and the agents' blame tool both call git_compute_blame.
//
// Read-only: no lock. Each call writes only into its own new temporary directory (removed on every
// way out), so calls may run at the same time, for the same file too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/workspace_types.h"

namespace git_workspace {

inline constexpr std::string_view kBlameFileNotFound = "File not found at commit";

// Reads `git blame --porcelain` output: one entry per TAB-led content line, numbered from 1, with
// the id of the last header line before it (a line whose first word is 40 characters long).
// is_base is true where that id equals base_commit exactly as text.
std::vector<GitBlameEntry> parse_blame_porcelain(std::string_view porcelain, std::string_view base_commit);

// The blame of file_path (relative to the repository's top) at commit (a revision, used as given).
// A file that is absent at the commit, or an unknown commit, is an answer: file_exists false, no
// entries, no hash and the warning "File not found at commit". file_hash is git's blob id of the
// file's exact bytes at the commit (absent when hashing fails); is_binary is always false. Fails
// with the runner's text when git cannot be started or blame fails (a directory, say), with the
// system's text when the temporary file cannot be written, and when commit begins with "-".
Result<GitBlameResult> git_compute_blame(const std::filesystem::path& repo_path, std::string_view commit,
                                         std::string_view file_path);

}  // namespace git_workspace
