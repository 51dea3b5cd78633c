// JSON forms of the commit graph records.
#include "db/commits/records.h"

#include <array>
#include <string_view>

#include "common/json_record.h"

namespace db {

using common::OrderedJson;
using common::or_null;

// Each field is fetched by its position in kKeys, not by name, so the number in a call and the key
// at that place must stay in step: 7 is "sourceKind", 9 is "filesChangedCount". The first failing
// TRY returns its error, and no partly filled record leaves the function.
Result<LocalCommitImport> read_json(const common::Json& value, json_read::Tag<LocalCommitImport>) {
  // The order is part of the input format, because a record may also come as a plain array of its
  // 12 values. Moving a key here changes which array element fills which field.
  static constexpr std::array<std::string_view, 12> kKeys = {
      "sha",         "parents",     "subject",          "authorName",        "authorEmail",    "authoredAt",
      "committedAt", "sourceKind",  "producedByNodeId", "filesChangedCount", "totalAdditions", "totalDeletions"};
  auto members = TRY(json_read::RecordMembers::of(value, "LocalCommitImport", kKeys));
  LocalCommitImport record;
  record.sha = TRY(members.required<std::string>(0));
  // Required even for a commit without parents, which passes an empty list; only the fields from
  // index 2 on may be absent.
  record.parents = TRY(members.required<std::vector<std::string>>(1));
  record.subject = TRY(members.optional<std::string>(2));
  record.author_name = TRY(members.optional<std::string>(3));
  record.author_email = TRY(members.optional<std::string>(4));
  record.authored_at = TRY(members.optional<std::string>(5));
  record.committed_at = TRY(members.optional<std::string>(6));
  record.source_kind = TRY(members.optional<std::string>(7));
  record.produced_by_node_id = TRY(members.optional<std::string>(8));
  record.files_changed_count = TRY(members.optional<int64_t>(9));
  record.total_additions = TRY(members.optional<int64_t>(10));
  record.total_deletions = TRY(members.optional<int64_t>(11));
  TRY(members.finish());
  return record;
}

// Goes through or_null for each optional field, so an absent value still yields its key with null;
// sha and sourceKind are plain strings and are written directly.
OrderedJson to_json(const LocalCommitRow& row) {
  OrderedJson out = OrderedJson::object();
  out["sha"] = row.sha;
  out["subject"] = or_null(row.subject);
  out["authorName"] = or_null(row.author_name);
  out["authorEmail"] = or_null(row.author_email);
  out["authoredAt"] = or_null(row.authored_at);
  out["committedAt"] = or_null(row.committed_at);
  out["sourceKind"] = row.source_kind;
  out["producedByNodeId"] = or_null(row.produced_by_node_id);
  out["firstParentSha"] = or_null(row.first_parent_sha);
  out["filesChangedCount"] = or_null(row.files_changed_count);
  out["totalAdditions"] = or_null(row.total_additions);
  out["totalDeletions"] = or_null(row.total_deletions);
  return out;
}

// A merge commit gives one object per link, for example parentIndex 0 for its first parent and 1
// for its second.
OrderedJson to_json(const LocalCommitParentRow& row) {
  OrderedJson out = OrderedJson::object();
  out["childSha"] = row.child_sha;
  out["parentSha"] = row.parent_sha;
  out["parentIndex"] = row.parent_index;
  return out;
}

OrderedJson to_json(const LocalCommitObservationRow& row) {
  OrderedJson out = OrderedJson::object();
  out["commitSha"] = row.commit_sha;
  out["gitRef"] = or_null(row.git_ref);
  out["sourceKind"] = row.source_kind;
  out["firstSeenAt"] = row.first_seen_at;
  out["lastSeenAt"] = row.last_seen_at;
  return out;
}

namespace {
// The element type selects the to_json overload for the row. Starting from an array value makes an
// empty list come out as [] and not as null.
template <class T>
OrderedJson json_list(const std::vector<T>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}
}  // namespace

OrderedJson to_json(const LocalCommitGraphSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["commits"] = json_list(snapshot.commits);
  out["commitParents"] = json_list(snapshot.commit_parents);
  out["commitObservations"] = json_list(snapshot.commit_observations);
  return out;
}

}  // namespace db
