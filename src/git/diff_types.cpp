#include "git/diff_types.h"

#include "git/record_json.h"

namespace git_workspace {

using common::OrderedJson;

using record_json::or_null;

const char* to_string(FileStatus status) {
  switch (status) {
    case FileStatus::Added: return "added";
    case FileStatus::Modified: return "modified";
    case FileStatus::Deleted: return "deleted";
    case FileStatus::Renamed: return "renamed";
    case FileStatus::Unchanged: return "unchanged";
  }
  return "modified";
}

const char* to_string(DiffRelationship relationship) {
  switch (relationship) {
    case DiffRelationship::ParentChild: return "parent-child";
    case DiffRelationship::AncestorDescendant: return "ancestor-descendant";
    case DiffRelationship::Siblings: return "siblings";
    case DiffRelationship::Unrelated: return "unrelated";
  }
  return "unrelated";
}

const char* to_string(ResolutionAction action) {
  switch (action) {
    case ResolutionAction::Source: return "source";
    case ResolutionAction::Target: return "target";
    case ResolutionAction::Base: return "base";
    case ResolutionAction::Manual: return "manual";
  }
  return "source";
}

OrderedJson to_json(const DiffHunk& hunk) {
  OrderedJson j = OrderedJson::object();
  j["old_start"] = hunk.old_start;
  j["old_lines"] = hunk.old_lines;
  j["new_start"] = hunk.new_start;
  j["new_lines"] = hunk.new_lines;
  j["content"] = hunk.content;
  return j;
}

OrderedJson to_json(const FileDiff& file) {
  OrderedJson j = OrderedJson::object();
  j["path"] = file.path;
  j["status"] = to_string(file.status);
  j["old_path"] = or_null(file.old_path);
  j["additions"] = file.additions;
  j["deletions"] = file.deletions;
  if (file.hunks) {
    OrderedJson hunks = OrderedJson::array();
    for (const auto& h : *file.hunks) hunks.push_back(to_json(h));
    j["hunks"] = std::move(hunks);
  } else {
    j["hunks"] = nullptr;
  }
  j["is_binary"] = file.is_binary;
  j["size"] = or_null(file.size);
  j["truncated"] = or_null(file.truncated);
  return j;
}

OrderedJson to_json(const DiffStats& stats) {
  OrderedJson j = OrderedJson::object();
  j["files_added"] = stats.files_added;
  j["files_modified"] = stats.files_modified;
  j["files_deleted"] = stats.files_deleted;
  j["total_additions"] = stats.total_additions;
  j["total_deletions"] = stats.total_deletions;
  return j;
}

OrderedJson to_json(const DiffResult& result) {
  OrderedJson j = OrderedJson::object();
  j["from_node"] = result.from_node;
  j["to_node"] = result.to_node;
  j["common_ancestor"] = or_null(result.common_ancestor);
  j["relationship"] = to_string(result.relationship);
  OrderedJson files = OrderedJson::array();
  for (const auto& f : result.files) files.push_back(to_json(f));
  j["files"] = std::move(files);
  j["stats"] = to_json(result.stats);
  return j;
}

OrderedJson to_json(const ConflictResolution& resolution) {
  OrderedJson j = OrderedJson::object();
  j["path"] = resolution.path;
  j["action"] = to_string(resolution.action);
  j["content"] = or_null(resolution.content);
  if (resolution.source_commit) j["sourceCommit"] = *resolution.source_commit;
  return j;
}

common::Json to_json_value(const DiffResult& result) { return common::Json(to_json(result)); }
common::Json to_json_value(const FileDiff& file) { return common::Json(to_json(file)); }

Result<ResolutionAction> read_json(const common::Json& value, json_read::Tag<ResolutionAction>) {
  std::string name = TRY(json_read::read_variant(value, {"source", "target", "base", "manual"}));
  if (name == "source") return ResolutionAction::Source;
  if (name == "target") return ResolutionAction::Target;
  if (name == "base") return ResolutionAction::Base;
  return ResolutionAction::Manual;
}

Result<ConflictResolution> read_json(const common::Json& value, json_read::Tag<ConflictResolution>) {
  auto fields = TRY(json_read::Fields::of(value, "struct ConflictResolution"));
  ConflictResolution r;
  r.path = TRY(fields.required<std::string>("path"));
  r.action = TRY(fields.required<ResolutionAction>("action"));
  r.content = TRY(fields.optional<std::string>("content"));
  r.source_commit = TRY(fields.optional<std::string>("sourceCommit"));
  return r;
}

Result<std::vector<ConflictResolution>> read_conflict_resolutions(const common::Json& value) {
  return json_read::read<std::vector<ConflictResolution>>(value);
}

}  // namespace git_workspace
