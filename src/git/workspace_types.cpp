/*
 * Writes workspace records as JSON objects whose keys are the field names in declaration order. A
 * function makes an empty object and assigns its keys one by one, so moving a line moves the key
 * in the output. Optionals pass through or_null and string lists through texts, while lists of
 * records go through to_json_array, which lets one record nest others. Nothing in this code ties
 * the key lists to the structs: a field added to a record needs a line here, at the same place, as
 * well as one in the record's describe.
 */
#include "git/workspace_types.h"

#include "git/record_json.h"

namespace git_workspace {

using common::OrderedJson;

using record_json::or_null;
using record_json::texts;

OrderedJson to_json(const GitCommitMetadata& v) {
  OrderedJson j = OrderedJson::object();
  j["sha"] = v.sha;
  j["parents"] = texts(v.parents);
  j["subject"] = v.subject;
  j["author_name"] = or_null(v.author_name);
  j["author_email"] = or_null(v.author_email);
  j["authored_at"] = or_null(v.authored_at);
  // Statistics that were not attached go out as null, so a reader can tell them from a counted 0.
  j["files_changed_count"] = or_null(v.files_changed_count);
  j["total_additions"] = or_null(v.total_additions);
  j["total_deletions"] = or_null(v.total_deletions);
  return j;
}

OrderedJson to_json(const GitCommitRefLabel& v) {
  OrderedJson j = OrderedJson::object();
  j["git_ref"] = v.git_ref;
  j["short_name"] = v.short_name;
  j["kind"] = v.kind;
  j["is_current_branch"] = v.is_current_branch;
  return j;
}

OrderedJson to_json(const AddableCommitCandidate& v) {
  OrderedJson j = OrderedJson::object();
  j["sha"] = v.sha;
  j["parents"] = texts(v.parents);
  j["subject"] = v.subject;
  j["author_name"] = or_null(v.author_name);
  j["author_email"] = or_null(v.author_email);
  j["authored_at"] = or_null(v.authored_at);
  // The labels become nested objects in the order of v.refs; no labels give [], since
  // to_json_array starts from an array.
  j["refs"] = to_json_array(v.refs);
  j["is_head"] = v.is_head;
  j["is_ref_tip"] = v.is_ref_tip;
  j["is_known_graph_commit"] = v.is_known_graph_commit;
  j["ahead_count"] = v.ahead_count;
  j["rank_group"] = v.rank_group;
  return j;
}

OrderedJson to_json(const GitLocalRefInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["git_ref"] = v.git_ref;
  j["short_name"] = v.short_name;
  j["commit_sha"] = v.commit_sha;
  j["committed_at"] = or_null(v.committed_at);
  return j;
}

OrderedJson to_json(const BranchPointerInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.name;
  j["commit_sha"] = v.commit_sha;
  j["git_ref"] = v.git_ref;
  return j;
}

OrderedJson to_json(const GitRefTipInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["git_ref"] = v.git_ref;
  // Written even when there is no commit, so a reader tests the value for null and not the key for
  // presence.
  j["commit_sha"] = or_null(v.commit_sha);
  j["error"] = or_null(v.error);
  return j;
}

OrderedJson to_json(const GitRefSnapshot& v) {
  OrderedJson j = OrderedJson::object();
  j["head_sha"] = or_null(v.head_sha);
  j["current_branch_ref"] = or_null(v.current_branch_ref);
  j["refs"] = to_json_array(v.refs);
  return j;
}

OrderedJson to_json(const GitMergePreview& v) {
  OrderedJson j = OrderedJson::object();
  j["has_conflicts"] = v.has_conflicts;
  j["conflicted_files"] = texts(v.conflicted_files);
  j["auto_mergeable_files"] = texts(v.auto_mergeable_files);
  j["merge_tree_sha"] = or_null(v.merge_tree_sha);
  j["base_commit"] = v.base_commit;
  return j;
}

OrderedJson to_json(const GitMergeResult& v) {
  OrderedJson j = OrderedJson::object();
  // Copied as it stands: a status outside the four named in the header would go out unchecked.
  j["status"] = v.status;
  j["commit_sha"] = or_null(v.commit_sha);
  j["conflicts"] = texts(v.conflicts);
  j["merge_worktree_path"] = or_null(v.merge_worktree_path);
  j["message"] = or_null(v.message);
  return j;
}

OrderedJson to_json(const TargetBranchCheckoutStatus& v) {
  OrderedJson j = OrderedJson::object();
  j["checked_out"] = v.checked_out;
  j["dirty"] = v.dirty;
  return j;
}

OrderedJson to_json(const GitBlameEntry& v) {
  OrderedJson j = OrderedJson::object();
  j["line_start"] = v.line_start;
  j["line_end"] = v.line_end;
  j["content"] = v.content;
  j["author_node_id"] = v.author_node_id;
  j["is_base"] = v.is_base;
  return j;
}

OrderedJson to_json(const GitBlameResult& v) {
  OrderedJson j = OrderedJson::object();
  j["node_id"] = v.node_id;
  j["file_path"] = v.file_path;
  j["total_lines"] = v.total_lines;
  // Each entry is one line's object, so the output grows with the file, its text included.
  j["entries"] = to_json_array(v.entries);
  j["file_hash"] = or_null(v.file_hash);
  j["is_binary"] = v.is_binary;
  j["file_exists"] = v.file_exists;
  j["warnings"] = texts(v.warnings);
  return j;
}

OrderedJson to_json(const WorktreeInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["node_id"] = v.node_id;
  j["worktree_path"] = v.worktree_path;
  j["branch_name"] = v.branch_name;
  j["parent_commit"] = v.parent_commit;
  return j;
}

OrderedJson to_json(const WorkspaceInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["repo_path"] = v.repo_path;
  // An absent base commit goes out as null, not as an empty string.
  j["base_commit"] = or_null(v.base_commit);
  j["needs_git_init"] = v.needs_git_init;
  j["has_uncommitted_changes"] = v.has_uncommitted_changes;
  j["changed_files"] = texts(v.changed_files);
  return j;
}

OrderedJson to_json(const CliToolStatus& v) {
  OrderedJson j = OrderedJson::object();
  j["installed"] = v.installed;
  j["version"] = or_null(v.version);
  j["error"] = or_null(v.error);
  return j;
}

OrderedJson to_json(const LocalEnvironmentStatus& v) {
  OrderedJson j = OrderedJson::object();
  // Each tool nests an object with the same three keys, so a missing tool still has its place,
  // with installed false.
  j["git"] = to_json(v.git);
  j["codex"] = to_json(v.codex);
  j["codex_auth"] = to_json(v.codex_auth);
  j["claude"] = to_json(v.claude);
  j["claude_auth"] = to_json(v.claude_auth);
  return j;
}

}  // namespace git_workspace
