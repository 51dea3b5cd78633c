// Records the git workspace hands across its boundary (commands' answers and values for the agent
// runs, the graph store and the MCP server).
//
// JSON form: one object per record, snake_case keys in field order, every field present; absent
// optionals are null, empty lists []. Counts are unsigned 64-bit integers. Each record is described
// once below its declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"

namespace git_workspace {

// One commit as the git layer reports it.
struct GitCommitMetadata {
  std::string sha;
  std::vector<std::string> parents;  // git's order; empty for a root commit
  std::string subject;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  std::optional<std::string> authored_at;  // strict ISO 8601 with offset, as git prints it
  std::optional<uint64_t> files_changed_count;  // statistics: absent unless attached
  std::optional<uint64_t> total_additions;
  std::optional<uint64_t> total_deletions;
  // Compares member by member, optionals included, so the same commit with and without statistics
  // counts as unequal. A check for the same commit has to compare sha alone.
  bool operator==(const GitCommitMetadata&) const = default;
};
// Ties each JSON key to the member that holds it; the overload is chosen by the record type inside
// the Tag. A key is a template argument, fixed at compile time, and the member a pointer, so
// renaming a member breaks the build here while the key stays as it was. Swapping two members of
// one type, such as sha and subject, still compiles and puts each value under the other's key.
constexpr auto describe(json_read::Tag<GitCommitMetadata>) {
  using json_fields::field;
  using R = GitCommitMetadata;
  // The fields stand in the order of the struct, which is the order the JSON form promises, so a
  // new member goes in at the same place here.
  return json_fields::record<R>(
      {.name = "GitCommitMetadata", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"sha">(&R::sha), field<"parents">(&R::parents), field<"subject">(&R::subject),
      field<"author_name">(&R::author_name), field<"author_email">(&R::author_email),
      field<"authored_at">(&R::authored_at), field<"files_changed_count">(&R::files_changed_count),
      field<"total_additions">(&R::total_additions), field<"total_deletions">(&R::total_deletions));
}

// A ref whose tip is a candidate commit.
struct GitCommitRefLabel {
  std::string git_ref;
  std::string short_name;
  std::string kind;  // "branch", "pointer" or "ref"
  bool is_current_branch = false;
  bool operator==(const GitCommitRefLabel&) const = default;
};
constexpr auto describe(json_read::Tag<GitCommitRefLabel>) {
  using json_fields::field;
  using R = GitCommitRefLabel;
  return json_fields::record<R>(
      {.name = "GitCommitRefLabel", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"git_ref">(&R::git_ref), field<"short_name">(&R::short_name), field<"kind">(&R::kind),
      field<"is_current_branch">(&R::is_current_branch));
}

// A repository commit offered for adding to the graph.
struct AddableCommitCandidate {
  std::string sha;
  std::vector<std::string> parents;
  std::string subject;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  std::optional<std::string> authored_at;
  // A list, because one commit can be the tip of several refs at once.
  std::vector<GitCommitRefLabel> refs;
  bool is_head = false;
  // Not derived from refs: nothing in the record keeps the two in step, so the code that fills one
  // has to set the other.
  bool is_ref_tip = false;
  bool is_known_graph_commit = false;
  // Unsigned, so ordering two candidates by subtraction would wrap: 2 - 3 gives
  // 18446744073709551615. Compare with < instead.
  uint64_t ahead_count = 0;
  // 0 is a group as well as the default, so a candidate left without a rank looks like one in
  // group 0.
  uint64_t rank_group = 0;  // 0..6
  bool operator==(const AddableCommitCandidate&) const = default;
};
constexpr auto describe(json_read::Tag<AddableCommitCandidate>) {
  using json_fields::field;
  using R = AddableCommitCandidate;
  return json_fields::record<R>(
      {.name = "AddableCommitCandidate", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"sha">(&R::sha), field<"parents">(&R::parents), field<"subject">(&R::subject),
      field<"author_name">(&R::author_name), field<"author_email">(&R::author_email),
      field<"authored_at">(&R::authored_at), field<"refs">(&R::refs), field<"is_head">(&R::is_head),
      field<"is_ref_tip">(&R::is_ref_tip), field<"is_known_graph_commit">(&R::is_known_graph_commit),
      field<"ahead_count">(&R::ahead_count), field<"rank_group">(&R::rank_group));
}

// One local branch or pointer.
struct GitLocalRefInfo {
  std::string git_ref;
  std::string short_name;
  std::string commit_sha;
  // Absent and empty differ: the first is null in JSON, the second "", and the two do not compare
  // equal.
  std::optional<std::string> committed_at;
  bool operator==(const GitLocalRefInfo&) const = default;
};
constexpr auto describe(json_read::Tag<GitLocalRefInfo>) {
  using json_fields::field;
  using R = GitLocalRefInfo;
  return json_fields::record<R>(
      {.name = "GitLocalRefInfo", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"git_ref">(&R::git_ref), field<"short_name">(&R::short_name), field<"commit_sha">(&R::commit_sha),
      field<"committed_at">(&R::committed_at));
}

// One pointer ref.
struct BranchPointerInfo {
  std::string name;
  // In GitLocalRefInfo the sha comes after the ref, here before it. Both are strings, so an
  // initializer that lists values without names compiles even with the two swapped.
  std::string commit_sha;
  std::string git_ref;
  bool operator==(const BranchPointerInfo&) const = default;
};
constexpr auto describe(json_read::Tag<BranchPointerInfo>) {
  using json_fields::field;
  using R = BranchPointerInfo;
  return json_fields::record<R>(
      {.name = "BranchPointerInfo", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"name">(&R::name), field<"commit_sha">(&R::commit_sha), field<"git_ref">(&R::git_ref));
}

// One requested ref of a ref snapshot.
struct GitRefTipInfo {
  std::string git_ref;
  // The type does not force exactly one of commit_sha and error to be set, so a reader has to test
  // this one before using it.
  std::optional<std::string> commit_sha;
  // Belongs to this ref alone, so one snapshot can hold tips that were read next to refs that
  // failed.
  std::optional<std::string> error;
  bool operator==(const GitRefTipInfo&) const = default;
};
constexpr auto describe(json_read::Tag<GitRefTipInfo>) {
  using json_fields::field;
  using R = GitRefTipInfo;
  return json_fields::record<R>(
      {.name = "GitRefTipInfo", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"git_ref">(&R::git_ref), field<"commit_sha">(&R::commit_sha), field<"error">(&R::error));
}

// HEAD and a list of requested refs, read together.
struct GitRefSnapshot {
  // In git, HEAD can have a commit without a branch (detached) or a branch without a commit (a
  // repository with no commits yet). Code that needs both this and current_branch_ref has to test
  // both.
  std::optional<std::string> head_sha;
  std::optional<std::string> current_branch_ref;
  std::vector<GitRefTipInfo> refs;
  bool operator==(const GitRefSnapshot&) const = default;
};
constexpr auto describe(json_read::Tag<GitRefSnapshot>) {
  using json_fields::field;
  using R = GitRefSnapshot;
  return json_fields::record<R>(
      {.name = "GitRefSnapshot", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"head_sha">(&R::head_sha), field<"current_branch_ref">(&R::current_branch_ref), field<"refs">(&R::refs));
}

// The predicted outcome of merging source branches into a target branch.
struct GitMergePreview {
  bool has_conflicts = false;
  std::vector<std::string> conflicted_files;
  std::vector<std::string> auto_mergeable_files;
  // The key still goes out, as null, so the object keeps its shape; a reader cannot count on a
  // value.
  std::optional<std::string> merge_tree_sha;  // always absent
  std::string base_commit;
  bool operator==(const GitMergePreview&) const = default;
};
constexpr auto describe(json_read::Tag<GitMergePreview>) {
  using json_fields::field;
  using R = GitMergePreview;
  return json_fields::record<R>(
      {.name = "GitMergePreview", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"has_conflicts">(&R::has_conflicts), field<"conflicted_files">(&R::conflicted_files),
      field<"auto_mergeable_files">(&R::auto_mergeable_files), field<"merge_tree_sha">(&R::merge_tree_sha),
      field<"base_commit">(&R::base_commit));
}

// The outcome of applying a merge.
struct GitMergeResult {
  // There is no default: a result just made holds "", which is none of the four, so the code that
  // returns one has to set it.
  std::string status;  // "conflicts", "noop", "clean" or "resolved"
  std::optional<std::string> commit_sha;
  std::vector<std::string> conflicts;
  std::optional<std::string> merge_worktree_path;
  std::optional<std::string> message;
  bool operator==(const GitMergeResult&) const = default;
};
constexpr auto describe(json_read::Tag<GitMergeResult>) {
  using json_fields::field;
  using R = GitMergeResult;
  return json_fields::record<R>(
      {.name = "GitMergeResult", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"status">(&R::status), field<"commit_sha">(&R::commit_sha), field<"conflicts">(&R::conflicts),
      field<"merge_worktree_path">(&R::merge_worktree_path), field<"message">(&R::message));
}

// How the target branch stands in a checkout, as two separate flags. Both start false, and the
// type allows dirty without checked_out, so the code that fills them has to keep them consistent.
struct TargetBranchCheckoutStatus {
  bool checked_out = false;
  bool dirty = false;
  bool operator==(const TargetBranchCheckoutStatus&) const = default;
};
constexpr auto describe(json_read::Tag<TargetBranchCheckoutStatus>) {
  using json_fields::field;
  using R = TargetBranchCheckoutStatus;
  return json_fields::record<R>(
      {.name = "TargetBranchCheckoutStatus", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"checked_out">(&R::checked_out), field<"dirty">(&R::dirty));
}

// One blamed line (line_start == line_end).
struct GitBlameEntry {
  uint64_t line_start = 0;
  uint64_t line_end = 0;
  std::string content;
  std::string author_node_id;
  bool is_base = false;
  bool operator==(const GitBlameEntry&) const = default;
};
constexpr auto describe(json_read::Tag<GitBlameEntry>) {
  using json_fields::field;
  using R = GitBlameEntry;
  return json_fields::record<R>(
      {.name = "GitBlameEntry", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"line_start">(&R::line_start), field<"line_end">(&R::line_end), field<"content">(&R::content),
      field<"author_node_id">(&R::author_node_id), field<"is_base">(&R::is_base));
}

// The blame of one file at one commit.
struct GitBlameResult {
  std::string node_id;
  std::string file_path;
  // Held apart from entries: it does not follow when entries are added or dropped.
  uint64_t total_lines = 0;
  std::vector<GitBlameEntry> entries;
  std::optional<std::string> file_hash;
  bool is_binary = false;
  // Starts false, so a result for a file that is there has to set it, or it reports the file as
  // missing.
  bool file_exists = false;
  std::vector<std::string> warnings;
  bool operator==(const GitBlameResult&) const = default;
};
constexpr auto describe(json_read::Tag<GitBlameResult>) {
  using json_fields::field;
  using R = GitBlameResult;
  return json_fields::record<R>(
      {.name = "GitBlameResult", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"node_id">(&R::node_id), field<"file_path">(&R::file_path), field<"total_lines">(&R::total_lines),
      field<"entries">(&R::entries), field<"file_hash">(&R::file_hash), field<"is_binary">(&R::is_binary),
      field<"file_exists">(&R::file_exists), field<"warnings">(&R::warnings));
}

// An agent worktree, planned or created.
struct WorktreeInfo {
  std::string node_id;
  // Nothing in the record says whether the worktree is planned or created, so a reader cannot take
  // this path to exist on disk.
  std::string worktree_path;
  std::string branch_name;
  std::string parent_commit;
  bool operator==(const WorktreeInfo&) const = default;
};
constexpr auto describe(json_read::Tag<WorktreeInfo>) {
  using json_fields::field;
  using R = WorktreeInfo;
  return json_fields::record<R>(
      {.name = "WorktreeInfo", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"node_id">(&R::node_id), field<"worktree_path">(&R::worktree_path), field<"branch_name">(&R::branch_name),
      field<"parent_commit">(&R::parent_commit));
}

// The result of attaching a folder as a workspace.
struct WorkspaceInfo {
  std::string repo_path;
  std::optional<std::string> base_commit;
  bool needs_git_init = false;
  // Kept beside changed_files, not computed from it, so both have to be filled from the same look
  // at the repository.
  bool has_uncommitted_changes = false;
  std::vector<std::string> changed_files;
  bool operator==(const WorkspaceInfo&) const = default;
};
constexpr auto describe(json_read::Tag<WorkspaceInfo>) {
  using json_fields::field;
  using R = WorkspaceInfo;
  return json_fields::record<R>(
      {.name = "WorkspaceInfo", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"repo_path">(&R::repo_path), field<"base_commit">(&R::base_commit),
      field<"needs_git_init">(&R::needs_git_init), field<"has_uncommitted_changes">(&R::has_uncommitted_changes),
      field<"changed_files">(&R::changed_files));
}

// The result of probing one command-line tool.
struct CliToolStatus {
  // Starts false, so a status left as made reports the tool as missing, with neither a version nor
  // an error.
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> error;
  bool operator==(const CliToolStatus&) const = default;
};
constexpr auto describe(json_read::Tag<CliToolStatus>) {
  using json_fields::field;
  using R = CliToolStatus;
  return json_fields::record<R>(
      {.name = "CliToolStatus", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"installed">(&R::installed), field<"version">(&R::version), field<"error">(&R::error));
}

// The result of checking the local tools.
struct LocalEnvironmentStatus {
  // All five members have one type, so values given by position can land under the wrong tool with
  // no error from the compiler; name the members when initializing.
  CliToolStatus git;
  CliToolStatus codex;
  CliToolStatus codex_auth;
  CliToolStatus claude;
  CliToolStatus claude_auth;
  bool operator==(const LocalEnvironmentStatus&) const = default;
};
// Nests CliToolStatus five times, so a key added to that record shows up under each tool.
constexpr auto describe(json_read::Tag<LocalEnvironmentStatus>) {
  using json_fields::field;
  using R = LocalEnvironmentStatus;
  return json_fields::record<R>(
      {.name = "LocalEnvironmentStatus", .module_path = "git_workspace", .keys = json_fields::Keys::as_declared},
      field<"git">(&R::git), field<"codex">(&R::codex), field<"codex_auth">(&R::codex_auth),
      field<"claude">(&R::claude), field<"claude_auth">(&R::claude_auth));
}

using json_fields::writer::to_json;

// A JSON array of records, in the given order.
template <class T>
common::OrderedJson to_json_array(const std::vector<T>& items) {
  // Starting as an array makes an empty list come out as [] and not null.
  common::OrderedJson out = common::OrderedJson::array();
  // The call depends on T, so the compiler picks to_json where the template is used and also
  // searches T's own namespace; a record type may thus be declared after this template.
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace git_workspace
