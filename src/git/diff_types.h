// Records of a comparison between two commits, and of how one conflicted file of a merge is resolved.
//
// JSON form: snake_case keys in field order, every field written (absent values as null), enums as
// kebab-case strings. One exception: ConflictResolution::source_commit is "sourceCommit" and is left
// out when absent. to_json gives declared order (JSON text); to_json_value the same members as a
// sorted value tree (callers that look members up by key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace git_workspace {

// Status of a file in a diff.
enum class FileStatus { Added, Modified, Deleted, Renamed, Unchanged };

// Relationship between two nodes in the tree.
enum class DiffRelationship { ParentChild, AncestorDescendant, Siblings, Unrelated };

// A hunk in a unified diff.
struct DiffHunk {
  uint64_t old_start = 0;
  uint64_t old_lines = 0;
  uint64_t new_start = 0;
  uint64_t new_lines = 0;
  std::string content;  // body lines, each ending with "\n"; no "@@" header
  bool operator==(const DiffHunk&) const = default;
};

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

// Statistics for a diff operation.
struct DiffStats {
  uint64_t files_added = 0;
  uint64_t files_modified = 0;  // modified and renamed
  uint64_t files_deleted = 0;
  uint64_t total_additions = 0;
  uint64_t total_deletions = 0;
  bool operator==(const DiffStats&) const = default;
};

// Result of comparing two nodes.
struct DiffResult {
  std::string from_node;
  std::string to_node;
  std::optional<std::string> common_ancestor;
  DiffRelationship relationship = DiffRelationship::Unrelated;
  std::vector<FileDiff> files;
  DiffStats stats;
};

// How to resolve a conflict.
enum class ResolutionAction {
  Source,  // Use the source version.
  Target,  // Keep the target version.
  Base,    // Revert to the base (common ancestor) version.
  Manual,  // Use manually provided content.
};

// User-provided resolution for a conflict.
struct ConflictResolution {
  std::string path;
  ResolutionAction action = ResolutionAction::Source;
  std::optional<std::string> content;
  std::optional<std::string> source_commit;  // JSON key "sourceCommit"
  bool operator==(const ConflictResolution&) const = default;
};

const char* to_string(FileStatus status);
const char* to_string(DiffRelationship relationship);
const char* to_string(ResolutionAction action);

common::OrderedJson to_json(const DiffHunk& hunk);
common::OrderedJson to_json(const FileDiff& file);
common::OrderedJson to_json(const DiffStats& stats);
common::OrderedJson to_json(const DiffResult& result);
common::OrderedJson to_json(const ConflictResolution& resolution);

common::Json to_json_value(const DiffResult& result);
common::Json to_json_value(const FileDiff& file);

// Strict readers: "missing field `path`", "unknown variant `x`, expected one of ...",
// "invalid type: ..., expected ...". Other members (even "source_commit") are ignored.
Result<ResolutionAction> read_json(const common::Json& value, json_read::Tag<ResolutionAction>);
Result<ConflictResolution> read_json(const common::Json& value, json_read::Tag<ConflictResolution>);
// A list: the first element that fails fails the whole list.
Result<std::vector<ConflictResolution>> read_conflict_resolutions(const common::Json& value);

}  // namespace git_workspace
