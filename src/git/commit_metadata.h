// Commits as the git layer reports them: one line of formatted log output per commit, read into
// GitCommitMetadata, with optional change statistics. Read-only: no lock, no writes.
//
// Commit names from outside are trimmed where noted; one beginning with "-" is refused, and the rest
// reach git after "--end-of-options" (git 2.39's rev-parse lacks it, so there refusal alone guards).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/workspace_types.h"

namespace git_workspace {

// "--format=%H%x09%P..." with real TABs: id, parents, subject, author name, e-mail, ISO date.
inline constexpr std::string_view kCommitLineFormat = "--format=%H\t%P\t%s\t%an\t%ae\t%aI";

// A commit line split at its first five TABs (the last field keeps further TABs); nothing when
// there are fewer than six fields or the id is blank. Statistics stay absent.
std::optional<GitCommitMetadata> parse_commit_metadata_line(std::string_view line);

// Every commit line of an output, in order; blank lines and other lines skipped.
std::vector<GitCommitMetadata> read_commit_lines(std::string_view output);

// The listings below read the statistics of all their commits from one further git call.
//
// Fills files_changed_count, total_additions and total_deletions from the commit's numstat against
// its first parent (the empty tree for a root commit). When git fails the record is left as it was,
// unless the application's stop refused or ended that git: then it fails with the stop's text, as a
// record without its statistics would otherwise stand for good.
Status attach_commit_stats(const std::filesystem::path& repo_path, GitCommitMetadata& commit);

// Fills files_changed_count, total_additions and total_deletions from `git diff --numstat` or
// `git show --numstat` output.
void set_commit_stats_from_numstat(GitCommitMetadata& commit, std::string_view numstat_output);

// One commit with statistics. "Commit metadata not found" when git prints nothing,
// "Failed to parse commit metadata" when its line is not a commit line.
Result<GitCommitMetadata> read_commit_metadata_sync(const std::filesystem::path& repo_path, std::string_view commit);

// The commits behind the tips (each refused when git would take it for an option) and the tips
// themselves, newest first by commit date, at most limit of them (0: none, no git), in one
// `git rev-list --stdin` call, without statistics. A tip that names no object is passed over, as
// are its history; a name that git cannot resolve otherwise fails the call with git's text.
Result<std::vector<GitCommitMetadata>> read_commit_history(const std::filesystem::path& repo_path,
                                                           const std::vector<std::string>& tips, size_t limit);

// Statistics for many commits, as attach_commit_stats gives them one by one, in one git call per
// 2,000 commits; when such a call fails it is halved until the failure is pinned down, so a commit
// that git cannot diff leaves only its own statistics absent, at a few more calls per such commit.
// Only the application's stop fails it (a git it refused or ended), with the stop's text.
Status attach_commit_stats_many(const std::filesystem::path& repo_path, std::span<GitCommitMetadata> commits);

// Many commits in one git call, in the given order, without statistics; an empty list runs no git.
Result<std::vector<GitCommitMetadata>> read_commit_metadata_many(const std::filesystem::path& repo_path,
                                                                 const std::vector<std::string>& ids);

// First-parent commits after base up to tip, oldest first, with statistics; empty when both name
// the same commit. "Tip commit is not a descendant of the base commit." otherwise when tip does not
// descend from base.
Result<std::vector<GitCommitMetadata>> read_commit_metadata_range_sync(const std::filesystem::path& repo_path,
                                                                       std::string_view base, std::string_view tip);

// True when descendant (trimmed) descends from ancestor (trimmed) or is it; false on any failure.
bool commit_is_descendant(const std::filesystem::path& repo_path, std::string_view ancestor,
                          std::string_view descendant);

// First-parent commits of to_commit that from_commit lacks (after their common ancestor when
// from_commit is on a side branch), oldest first, with statistics. limit 0 or absent: no limit. With
// a limit and no from_commit, a list cut short starts with the parent of its oldest commit.
Result<std::vector<GitCommitMetadata>> list_missing_commits(const std::filesystem::path& repo_path,
                                                            std::optional<std::string_view> from_commit,
                                                            std::string_view to_commit,
                                                            std::optional<uint64_t> limit);

// Recent commits of all refs in git's log order (100 unless limit says; 0 lists nothing), minus the
// histories of the exclusions and minus the commits that descend from exclude_descendants_of.
Result<std::vector<GitCommitMetadata>> list_all_commits(const std::filesystem::path& repo_path,
                                                        std::optional<uint64_t> limit,
                                                        const std::vector<std::string>& exclusions,
                                                        std::optional<std::string_view> exclude_descendants_of);

// First-parent commits after base up to tip, oldest first, with statistics, nearest the tip when a
// limit (> 0) cuts it. "Selected commit is not a descendant of this node's current code commit."
Result<std::vector<GitCommitMetadata>> list_addable_commit_range(const std::filesystem::path& repo_path,
                                                                 std::string_view base, std::string_view tip,
                                                                 std::optional<uint64_t> limit);

}  // namespace git_workspace
