// Records of a comparison between two commits, and of how one conflicted file of a merge is resolved.
//
// JSON form: snake_case keys in field order, every field written (absent values as null), enums as
// kebab-case strings. One exception: ConflictResolution::source_commit is "sourceCommit" and is left
// out when absent. to_json gives declared order (JSON text); to_json_value the same members as a
// sorted value tree (callers that look members up by key). Each record and enumeration is described
// once below its declaration, with its doc comment for the page's bindings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace git_workspace {

// Status of a file in a diff.
enum class FileStatus { Added, Modified, Deleted, Renamed, Unchanged };
constexpr auto describe(json_read::Tag<FileStatus>) {
  return json_fields::enumeration<FileStatus>(
      {.name = "FileStatus", .module_path = "types", .doc = " Status of a file in a diff."},
      {{FileStatus::Added, "added"},
       {FileStatus::Modified, "modified"},
       {FileStatus::Deleted, "deleted"},
       {FileStatus::Renamed, "renamed"},
       {FileStatus::Unchanged, "unchanged"}});
}

// Relationship between two nodes in the tree.
enum class DiffRelationship { ParentChild, AncestorDescendant, Siblings, Unrelated };
constexpr auto describe(json_read::Tag<DiffRelationship>) {
  return json_fields::enumeration<DiffRelationship>(
      {.name = "DiffRelationship", .module_path = "types", .doc = " Relationship between two nodes in the tree."},
      {{DiffRelationship::ParentChild, "parent-child"},
       {DiffRelationship::AncestorDescendant, "ancestor-descendant"},
       {DiffRelationship::Siblings, "siblings"},
       {DiffRelationship::Unrelated, "unrelated"}});
}

// A hunk in a unified diff.
struct DiffHunk {
  uint64_t old_start = 0;
  uint64_t old_lines = 0;
  uint64_t new_start = 0;
  uint64_t new_lines = 0;
  std::string content;  // body lines, each ending with "\n"; no "@@" header
  bool operator==(const DiffHunk&) const = default;
};
constexpr auto describe(json_read::Tag<DiffHunk>) {
  using json_fields::field;
  using R = DiffHunk;
  return json_fields::record<R>({.name = "DiffHunk",
                                 .module_path = "types",
                                 .keys = json_fields::Keys::as_declared,
                                 .doc = " A hunk in a unified diff."},
                                field<"old_start">(&R::old_start), field<"old_lines">(&R::old_lines),
                                field<"new_start">(&R::new_start), field<"new_lines">(&R::new_lines),
                                field<"content">(&R::content));
}

// Diff information for a single file.
struct FileDiff {
  std::string path;  // for a rename, the new path
  FileStatus status = FileStatus::Modified;
  std::optional<std::string> old_path;  // renames only
  uint64_t additions = 0;
  uint64_t deletions = 0;
  std::optional<std::vector<DiffHunk>> hunks;
  bool is_binary = false;
  std::optional<uint64_t> size;
  std::optional<bool> truncated;
  bool operator==(const FileDiff&) const = default;
};
constexpr auto describe(json_read::Tag<FileDiff>) {
  using json_fields::field;
  using R = FileDiff;
  return json_fields::record<R>({.name = "FileDiff",
                                 .module_path = "types",
                                 .keys = json_fields::Keys::as_declared,
                                 .doc = " Diff information for a single file."},
                                field<"path">(&R::path), field<"status">(&R::status), field<"old_path">(&R::old_path),
                                field<"additions">(&R::additions), field<"deletions">(&R::deletions),
                                field<"hunks">(&R::hunks), field<"is_binary">(&R::is_binary), field<"size">(&R::size),
                                field<"truncated">(&R::truncated));
}

// Statistics for a diff operation.
struct DiffStats {
  uint64_t files_added = 0;
  uint64_t files_modified = 0;  // modified and renamed
  uint64_t files_deleted = 0;
  uint64_t total_additions = 0;
  uint64_t total_deletions = 0;
  bool operator==(const DiffStats&) const = default;
};
constexpr auto describe(json_read::Tag<DiffStats>) {
  using json_fields::field;
  using R = DiffStats;
  return json_fields::record<R>({.name = "DiffStats",
                                 .module_path = "types",
                                 .keys = json_fields::Keys::as_declared,
                                 .doc = " Statistics for a diff operation."},
                                field<"files_added">(&R::files_added), field<"files_modified">(&R::files_modified),
                                field<"files_deleted">(&R::files_deleted),
                                field<"total_additions">(&R::total_additions),
                                field<"total_deletions">(&R::total_deletions));
}

// Result of comparing two nodes.
struct DiffResult {
  std::string from_node;
  std::string to_node;
  std::optional<std::string> common_ancestor;
  DiffRelationship relationship = DiffRelationship::Unrelated;
  std::vector<FileDiff> files;
  DiffStats stats;
};
constexpr auto describe(json_read::Tag<DiffResult>) {
  using json_fields::field;
  using R = DiffResult;
  return json_fields::record<R>({.name = "DiffResult",
                                 .module_path = "types",
                                 .keys = json_fields::Keys::as_declared,
                                 .doc = " Result of comparing two nodes."},
                                field<"from_node">(&R::from_node), field<"to_node">(&R::to_node),
                                field<"common_ancestor">(&R::common_ancestor), field<"relationship">(&R::relationship),
                                field<"files">(&R::files), field<"stats">(&R::stats));
}

// How to resolve a conflict.
enum class ResolutionAction {
  Source,  // Use the source version.
  Target,  // Keep the target version.
  Base,    // Revert to the base (common ancestor) version.
  Manual,  // Use manually provided content.
};
constexpr auto describe(json_read::Tag<ResolutionAction>) {
  return json_fields::enumeration<ResolutionAction>(
      {.name = "ResolutionAction", .module_path = "types", .doc = " How to resolve a conflict."},
      {{ResolutionAction::Source, "source"},
       {ResolutionAction::Target, "target"},
       {ResolutionAction::Base, "base"},
       {ResolutionAction::Manual, "manual"}});
}

// User-provided resolution for a conflict. Read from an object (other members, even
// "source_commit", are ignored) or an array of its values.
struct ConflictResolution {
  std::string path;
  ResolutionAction action = ResolutionAction::Source;
  std::optional<std::string> content;
  std::optional<std::string> source_commit;  // JSON key "sourceCommit", left out when absent
  bool operator==(const ConflictResolution&) const = default;
};
constexpr auto describe(json_read::Tag<ConflictResolution>) {
  using json_fields::field;
  using R = ConflictResolution;
  return json_fields::record<R>(
      {.name = "ConflictResolution",
       .module_path = "types",
       .keys = json_fields::Keys::as_declared,
       .doc = " User-provided resolution for a conflict."},
      field<"path">(&R::path), field<"action">(&R::action), field<"content">(&R::content),
      field<"source_commit">(&R::source_commit, {.key = "sourceCommit", .omit_when_absent = true}));
}

using json_fields::writer::to_json;

const char* to_string(FileStatus status);
const char* to_string(DiffRelationship relationship);
const char* to_string(ResolutionAction action);

common::Json to_json_value(const DiffResult& result);
common::Json to_json_value(const FileDiff& file);

// Strict readers (described above): "missing field `path`", "unknown variant `x`, expected one of
// ...", "invalid type: ..., expected ...". A list: the first element that fails fails the whole list.
Result<std::vector<ConflictResolution>> read_conflict_resolutions(const common::Json& value);

}  // namespace git_workspace
