// A repository's local refs and branch pointers: listing them, resolving a ref to its commit, naming
// the checked-out branch, reading several refs at once, and moving branches and pointers.
//
// A branch pointer named n is the ref "refs/quillbay/pointers/n": a marker on a commit that lives
// outside refs/heads, so git never treats it as a branch.
//
// No per-repository lock is taken and nothing is logged; git's own ref locking orders ref writes.
// Failures of git pass through as the runner's "git {args} failed: {why}". Every revision, ref or
// commit id from outside is refused when it begins with "-" (refuse_option_revision) before git runs,
// and sits behind "--end-of-options" wherever git accepts it (not in rev-parse).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "git/workspace_types.h"

namespace git_workspace {

inline constexpr std::string_view kBranchRefPrefix = "refs/heads/";
inline constexpr std::string_view kPointerRefPrefix = "refs/quillbay/pointers/";

// ---- Reading git's listings -------------------------------------------------------------------

// The line rule of the ref listings: output split into lines (a CR before the LF dropped, empty lines
// skipped), each line cut at its first n-1 TABs so the last field keeps any further TABs; a line
// with fewer than n fields is skipped. Git's order is kept.
std::vector<std::vector<std::string_view>> split_ref_lines(std::string_view output, size_t n);

// "refname TAB short TAB objectname TAB committerdate" lines; an empty date is absent.
std::vector<GitLocalRefInfo> parse_local_ref_lines(std::string_view output);

// "refname TAB name TAB objectname" lines.
std::vector<BranchPointerInfo> parse_branch_pointer_lines(std::string_view output);

// "branch" for refs/heads/…, "pointer" for refs/quillbay/pointers/…, "ref" for anything else.
std::string_view ref_kind(std::string_view full_ref_name);

// ---- Reads ------------------------------------------------------------------------------------

// Local branches and pointers, newest committer date first.
Result<std::vector<GitLocalRefInfo>> list_local_refs(const std::filesystem::path& repo_path);

// The full commit id that git_ref (used exactly as given, not trimmed) peels to; an unknown ref
// fails with the runner's text.
Result<std::string> resolve_ref_tip(const std::filesystem::path& repo_path, std::string_view git_ref);

// The full commit id that the trimmed ref peels to, or nothing when it does not resolve. Fails only
// when git cannot be started, or when the ref begins with "-".
Result<std::optional<std::string>> resolve_ref_tip_quiet(const std::filesystem::path& repo_path,
                                                         std::string_view git_ref);

// The full name ("refs/heads/b") of the checked-out branch, also when it has no commit yet; nothing
// when HEAD is detached. Fails only when git cannot be started.
Result<std::optional<std::string>> resolve_current_branch_ref_sync(const std::filesystem::path& repo_path);

// The most refs one snapshot reads.
inline constexpr size_t kMaxSnapshotRefs = 10'000;

// HEAD's commit, the current branch and the tip of each requested ref (trimmed; blank entries
// skipped; duplicates kept), in request order. A ref that git would read as an option, or that
// holds a NUL byte, keeps its refusal in its `error`; one that does not resolve (or holds a line
// break) has neither commit nor error. Two git processes whatever the number of refs: symbolic-ref
// for the branch, one cat-file --batch-check for HEAD and every ref. More than kMaxSnapshotRefs
// refs fail the request; so does a git that cannot run.
Result<GitRefSnapshot> snapshot_git_refs(const std::filesystem::path& repo_path,
                                         const std::vector<std::string>& git_refs);

// All pointers in git's ref-name order.
Result<std::vector<BranchPointerInfo>> list_branch_pointers(const std::filesystem::path& repo_path);

// ---- Writes -----------------------------------------------------------------------------------

// A pointer name as the page gives it, normalised: surrounding white space removed, then every
// leading and trailing "/", then each space (U+0020) replaced by "-". Inner slashes stay. Nothing
// else is checked: git refuses names its ref rules forbid.
std::string normalize_pointer_name(std::string_view name);

// "refs/quillbay/pointers/" + the normalised name.
std::string pointer_ref(std::string_view name);

// Sets the pointer to commit_sha (as given), creating or overwriting it; answers its full ref name.
Result<std::string> create_branch_pointer(const std::filesystem::path& repo_path, std::string_view pointer_name,
                                          std::string_view commit_sha);

// As create_branch_pointer, answering nothing.
Status move_branch_pointer(const std::filesystem::path& repo_path, std::string_view pointer_name,
                           std::string_view new_commit_sha);

// Deletes the pointer's ref.
Status delete_branch_pointer(const std::filesystem::path& repo_path, std::string_view pointer_name);

// Moves a local branch or pointer (git_ref as given, which must begin with "refs/heads/" or
// "refs/quillbay/pointers/", else "Only local branches and Quillbay pointers can be updated." and
// git does not run). A non-blank expected_current_sha (trimmed) makes it a compare-and-swap: git
// changes the ref only while it still points there, and fails with its own text otherwise. Without
// one the ref is set unconditionally (created when missing).
Status update_git_ref(const std::filesystem::path& repo_path, std::string_view git_ref,
                      std::string_view new_commit_sha, std::optional<std::string_view> expected_current_sha);

}  // namespace git_workspace
