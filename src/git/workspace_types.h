// Records the git workspace hands across its boundary (commands' answers and values for the agent
// runs, the graph store and the MCP server).
//
// JSON form: one object per record, snake_case keys in field order, every field present; absent
// optionals are null, empty lists []. Counts are unsigned 64-bit integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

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
  bool operator==(const GitCommitMetadata&) const = default;
};

// A ref whose tip is a candidate commit.
struct GitCommitRefLabel {
  std::string git_ref;
  std::string short_name;
  std::string kind;  // "branch", "pointer" or "ref"
  bool is_current_branch = false;
  bool operator==(const GitCommitRefLabel&) const = default;
};

// A repository commit offered for adding to the graph.
struct AddableCommitCandidate {
  std::string sha;
  std::vector<std::string> parents;
  std::string subject;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  std::optional<std::string> authored_at;
  std::vector<GitCommitRefLabel> refs;
  bool is_head = false;
  bool is_ref_tip = false;
  bool is_known_graph_commit = false;
  uint64_t ahead_count = 0;
  uint64_t rank_group = 0;  // 0..6
  bool operator==(const AddableCommitCandidate&) const = default;
};

// One local branch or pointer.
struct GitLocalRefInfo {
  std::string git_ref;
  std::string short_name;
  std::string commit_sha;
  std::optional<std::string> committed_at;
  bool operator==(const GitLocalRefInfo&) const = default;
};

// One pointer ref.
struct BranchPointerInfo {
  std::string name;
  std::string commit_sha;
  std::string git_ref;
  bool operator==(const BranchPointerInfo&) const = default;
};

// One requested ref of a ref snapshot.
struct GitRefTipInfo {
  std::string git_ref;
  std::optional<std::string> commit_sha;
  std::optional<std::string> error;
  bool operator==(const GitRefTipInfo&) const = default;
};

// HEAD and a list of requested refs, read together.
struct GitRefSnapshot {
  std::optional<std::string> head_sha;
  std::optional<std::string> current_branch_ref;
  std::vector<GitRefTipInfo> refs;
  bool operator==(const GitRefSnapshot&) const = default;
};

// The predicted outcome of merging source branches into a target branch.
struct GitMergePreview {
  bool has_conflicts = false;
  std::vector<std::string> conflicted_files;
  std::vector<std::string> auto_mergeable_files;
  std::optional<std::string> merge_tree_sha;  // always absent
  std::string base_commit;
  bool operator==(const GitMergePreview&) const = default;
};

// The outcome of applying a merge.
struct GitMergeResult {
  std::string status;  // "conflicts", "noop", "clean" or "resolved"
  std::optional<std::string> commit_sha;
  std::vector<std::string> conflicts;
  std::optional<std::string> merge_worktree_path;
  std::optional<std::string> message;
  bool operator==(const GitMergeResult&) const = default;
};

struct TargetBranchCheckoutStatus {
  bool checked_out = false;
  bool dirty = false;
  bool operator==(const TargetBranchCheckoutStatus&) const = default;
};

// One blamed line (line_start == line_end).
struct GitBlameEntry {
  uint64_t line_start = 0;
  uint64_t line_end = 0;
  std::string content;
  std::string author_node_id;
  bool is_base = false;
  bool operator==(const GitBlameEntry&) const = default;
};

// The blame of one file at one commit.
struct GitBlameResult {
  std::string node_id;
  std::string file_path;
  uint64_t total_lines = 0;
  std::vector<GitBlameEntry> entries;
  std::optional<std::string> file_hash;
  bool is_binary = false;
  bool file_exists = false;
  std::vector<std::string> warnings;
  bool operator==(const GitBlameResult&) const = default;
};

// An agent worktree, planned or created.
struct WorktreeInfo {
  std::string node_id;
  std::string worktree_path;
  std::string branch_name;
  std::string parent_commit;
  bool operator==(const WorktreeInfo&) const = default;
};

// The result of attaching a folder as a workspace.
struct WorkspaceInfo {
  std::string repo_path;
  std::optional<std::string> base_commit;
  bool needs_git_init = false;
  bool has_uncommitted_changes = false;
  std::vector<std::string> changed_files;
  bool operator==(const WorkspaceInfo&) const = default;
};

// The result of probing one command-line tool.
struct CliToolStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> error;
  bool operator==(const CliToolStatus&) const = default;
};

// The result of checking the local tools.
struct LocalEnvironmentStatus {
  CliToolStatus git;
  CliToolStatus codex;
  CliToolStatus codex_auth;
  CliToolStatus claude;
  CliToolStatus claude_auth;
  bool operator==(const LocalEnvironmentStatus&) const = default;
};

common::OrderedJson to_json(const GitCommitMetadata& v);
common::OrderedJson to_json(const GitCommitRefLabel& v);
common::OrderedJson to_json(const AddableCommitCandidate& v);
common::OrderedJson to_json(const GitLocalRefInfo& v);
common::OrderedJson to_json(const BranchPointerInfo& v);
common::OrderedJson to_json(const GitRefTipInfo& v);
common::OrderedJson to_json(const GitRefSnapshot& v);
common::OrderedJson to_json(const GitMergePreview& v);
common::OrderedJson to_json(const GitMergeResult& v);
common::OrderedJson to_json(const TargetBranchCheckoutStatus& v);
common::OrderedJson to_json(const GitBlameEntry& v);
common::OrderedJson to_json(const GitBlameResult& v);
common::OrderedJson to_json(const WorktreeInfo& v);
common::OrderedJson to_json(const WorkspaceInfo& v);
common::OrderedJson to_json(const CliToolStatus& v);
common::OrderedJson to_json(const LocalEnvironmentStatus& v);

// A JSON array of records, in the given order.
template <class T>
common::OrderedJson to_json_array(const std::vector<T>& items) {
  common::OrderedJson out = common::OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace git_workspace
