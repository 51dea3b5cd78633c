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
#include "common/json_fields.h"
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
constexpr auto describe(json_read::Tag<LocalCommitImport>) {
  using json_fields::field;
  using R = LocalCommitImport;
  return json_fields::record<R>(
      {.name = "LocalCommitImport", .module_path = "db"}, field<"sha">(&R::sha), field<"parents">(&R::parents),
      field<"subject">(&R::subject), field<"author_name">(&R::author_name), field<"author_email">(&R::author_email),
      field<"authored_at">(&R::authored_at), field<"committed_at">(&R::committed_at),
      field<"source_kind">(&R::source_kind), field<"produced_by_node_id">(&R::produced_by_node_id),
      field<"files_changed_count">(&R::files_changed_count), field<"total_additions">(&R::total_additions),
      field<"total_deletions">(&R::total_deletions));
}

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
constexpr auto describe(json_read::Tag<LocalCommitRow>) {
  using json_fields::field;
  using R = LocalCommitRow;
  return json_fields::record<R>(
      {.name = "LocalCommitRow", .module_path = "db"}, field<"sha">(&R::sha), field<"subject">(&R::subject),
      field<"author_name">(&R::author_name), field<"author_email">(&R::author_email),
      field<"authored_at">(&R::authored_at), field<"committed_at">(&R::committed_at),
      field<"source_kind">(&R::source_kind), field<"produced_by_node_id">(&R::produced_by_node_id),
      field<"first_parent_sha">(&R::first_parent_sha), field<"files_changed_count">(&R::files_changed_count),
      field<"total_additions">(&R::total_additions), field<"total_deletions">(&R::total_deletions));
}

// One row of `local_commit_parents`.
struct LocalCommitParentRow {
  std::string child_sha;
  std::string parent_sha;
  int64_t parent_index = 0;  // 0 for the first parent
  bool operator==(const LocalCommitParentRow&) const = default;
};
constexpr auto describe(json_read::Tag<LocalCommitParentRow>) {
  using json_fields::field;
  using R = LocalCommitParentRow;
  return json_fields::record<R>({.name = "LocalCommitParentRow", .module_path = "db"},
                                field<"child_sha">(&R::child_sha), field<"parent_sha">(&R::parent_sha),
                                field<"parent_index">(&R::parent_index));
}

// One row of `local_commit_observations`; times as "1970-01-01T00:00:00.000Z".
struct LocalCommitObservationRow {
  std::string commit_sha;
  std::optional<std::string> git_ref;  // none for the empty ref
  std::string source_kind;
  std::string first_seen_at;
  std::string last_seen_at;
  bool operator==(const LocalCommitObservationRow&) const = default;
};
constexpr auto describe(json_read::Tag<LocalCommitObservationRow>) {
  using json_fields::field;
  using R = LocalCommitObservationRow;
  return json_fields::record<R>({.name = "LocalCommitObservationRow", .module_path = "db"},
                                field<"commit_sha">(&R::commit_sha), field<"git_ref">(&R::git_ref),
                                field<"source_kind">(&R::source_kind), field<"first_seen_at">(&R::first_seen_at),
                                field<"last_seen_at">(&R::last_seen_at));
}

// The commit graph of one workspace.
struct LocalCommitGraphSnapshot {
  std::vector<LocalCommitRow> commits;
  std::vector<LocalCommitParentRow> commit_parents;
  std::vector<LocalCommitObservationRow> commit_observations;
};
constexpr auto describe(json_read::Tag<LocalCommitGraphSnapshot>) {
  using json_fields::field;
  using R = LocalCommitGraphSnapshot;
  return json_fields::record<R>({.name = "LocalCommitGraphSnapshot", .module_path = "db"},
                                field<"commits">(&R::commits), field<"commit_parents">(&R::commit_parents),
                                field<"commit_observations">(&R::commit_observations));
}

using json_fields::writer::to_json;

}  // namespace db
