// The records of a workspace's local commit graph: what an import takes (LocalCommitImport) and
// what a listing returns (LocalCommitGraphSnapshot with its three row kinds).
//
// JSON: camelCase keys. An import record is read by its 12 keys (other keys ignored; "sha" and
// "parents" required) or as an array of its 12 values in field order. Listing records are written
// with every key present, null for an absent value, in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace db {

// One commit to import.
struct LocalCommitImport {
  std::string sha;
  std::vector<std::string> parents;  // git's order
  std::optional<std::string> subject;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  std::optional<std::string> authored_at;   // stored as given
  std::optional<std::string> committed_at;  // absent: the author date is stored in its place
  std::optional<std::string> source_kind;   // trimmed; absent or blank: "external"
  std::optional<std::string> produced_by_node_id;
  std::optional<int64_t> files_changed_count;
  std::optional<int64_t> total_additions;
  std::optional<int64_t> total_deletions;
  bool operator==(const LocalCommitImport&) const = default;
};
Result<LocalCommitImport> read_json(const common::Json& value, json_read::Tag<LocalCommitImport>);

// One row of `local_commits`.
struct LocalCommitRow {
  std::string sha;
  std::optional<std::string> subject;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  std::optional<std::string> authored_at;
  std::optional<std::string> committed_at;
  std::string source_kind;
  std::optional<std::string> produced_by_node_id;
  std::optional<std::string> first_parent_sha;
  std::optional<int64_t> files_changed_count;
  std::optional<int64_t> total_additions;
  std::optional<int64_t> total_deletions;
  bool operator==(const LocalCommitRow&) const = default;
};

// One row of `local_commit_parents`.
struct LocalCommitParentRow {
  std::string child_sha;
  std::string parent_sha;
  int64_t parent_index = 0;  // 0 for the first parent
  bool operator==(const LocalCommitParentRow&) const = default;
};

// One row of `local_commit_observations`; times as "1970-01-01T00:00:00.000Z".
struct LocalCommitObservationRow {
  std::string commit_sha;
  std::optional<std::string> git_ref;  // none for the empty ref
  std::string source_kind;
  std::string first_seen_at;
  std::string last_seen_at;
  bool operator==(const LocalCommitObservationRow&) const = default;
};

// The commit graph of one workspace.
struct LocalCommitGraphSnapshot {
  std::vector<LocalCommitRow> commits;
  std::vector<LocalCommitParentRow> commit_parents;
  std::vector<LocalCommitObservationRow> commit_observations;
};

common::OrderedJson to_json(const LocalCommitRow& row);
common::OrderedJson to_json(const LocalCommitParentRow& row);
common::OrderedJson to_json(const LocalCommitObservationRow& row);
common::OrderedJson to_json(const LocalCommitGraphSnapshot& snapshot);

}  // namespace db
