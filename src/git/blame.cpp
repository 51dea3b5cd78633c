#include "git/blame.h"

#include <optional>

#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/repo_identity.h"
#include "git/scratch_dir.h"

namespace git_workspace {

namespace {

namespace fs = std::filesystem;

constexpr size_t kCommitIdLength = 40;

// git's blob id of the bytes: written to a scratch file and hashed as they are (no attribute or
// line-end filters), so it equals the id git stores for the file. Nothing when git fails.
Result<std::optional<std::string>> blob_id_of(const fs::path& repo_path, std::string_view bytes) {
  ScratchDir scratch = TRY(ScratchDir::create("blame"));
  const fs::path file = TRY(scratch.add_file("blame.tmp", bytes));
  auto hashed = run_git(repo_path, {"hash-object", "--no-filters", "--", path_text(file)});
  if (!hashed) return std::optional<std::string>();
  return std::optional<std::string>(trimmed(*hashed));
}

GitBlameResult file_not_found(std::string_view commit, std::string_view file_path) {
  GitBlameResult result;
  result.node_id = std::string(commit);
  result.file_path = std::string(file_path);
  result.warnings.emplace_back(kBlameFileNotFound);
  return result;
}

}  // namespace

std::vector<GitBlameEntry> parse_blame_porcelain(std::string_view porcelain, std::string_view base_commit) {
  std::vector<GitBlameEntry> entries;
  std::string current;
  uint64_t line_number = 1;
  for (std::string_view line : split_lines(porcelain)) {
    if (line.starts_with('\t')) {
      entries.push_back({.line_start = line_number,
                         .line_end = line_number,
                         .content = std::string(line.substr(1)),
                         .author_node_id = current,
                         .is_base = current == base_commit});
      ++line_number;
      continue;
    }
    auto words = split_words(line);
    if (!words.empty() && words.front().size() == kCommitIdLength) current = std::string(words.front());
  }
  return entries;
}

Result<GitBlameResult> git_compute_blame(const std::filesystem::path& repo_path, std::string_view commit,
                                         std::string_view file_path) {
  // git 2.39's blame has no --end-of-options: the refusal alone keeps the commit a revision; the
  // path always follows "--".
  TRY(refuse_option_revision(commit));
  std::string spec = std::string(commit) + ":" + std::string(file_path);
  GitOutcome shown = TRY(run_git_with_status(repo_path, {"show", std::string(kEndOfOptions), spec}));
  if (!shown.success()) return file_not_found(commit, file_path);

  std::string porcelain =
      TRY(run_git(repo_path, {"blame", "--porcelain", std::string(commit), "--", std::string(file_path)}));

  GitBlameResult result;
  result.node_id = std::string(commit);
  result.file_path = std::string(file_path);
  result.entries = parse_blame_porcelain(porcelain, commit);
  result.total_lines = result.entries.size();
  result.file_hash = TRY(blob_id_of(repo_path, shown.stdout_bytes));
  result.file_exists = true;
  return result;
}

}  // namespace git_workspace
