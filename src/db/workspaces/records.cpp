// JSON forms of the workspace and thread records.
#include "db/workspaces/records.h"

namespace db {

using common::Json;
using common::OrderedJson;

namespace {

using common::or_null;

// The members of a record given as an object, or as an array of exactly its values in key order;
// any other value fails with the reader's invalid-type text naming the record.
Result<Json> record_members(const Json& value, std::initializer_list<std::string_view> keys,
                            std::string_view expected) {
  // An object passes through unchanged, so missing and unknown keys are left for the field reader
  // to deal with.
  if (value.is_object()) return value;
  if (!value.is_array()) return fail(json_read::invalid_type(value, expected));
  // The array form has no optional tail: absent values must be given as null. Six values for the
  // seven-key mutation request fail, with "struct LocalWorkspaceMutationRequest with 7 elements"
  // as the expected form.
  if (value.size() != keys.size())
    return fail(json_read::invalid_length(value.size(), std::string(expected) + " with " +
                                                            std::to_string(keys.size()) + " elements"));
  Json object = Json::object();
  size_t i = 0;
  // Position alone gives a value its meaning, so the key lists passed in are part of the input
  // format. ["w1", "u1", null, ...] for a mutation request becomes workspaceId "w1", currentUserId
  // "u1", name null. The length check above keeps value[i++] in range.
  for (auto key : keys) object[std::string(key)] = value[i++];
  return object;
}

}  // namespace

// The order of the assignments is the key order of the output. or_null writes an empty optional as
// null, so its key does not disappear.
OrderedJson to_json(const LocalWorkspaceRow& row) {
  OrderedJson out = OrderedJson::object();
  out["id"] = row.id;
  out["name"] = row.name;
  // An unowned workspace is written as "" here, not as null, because the row holds its owner as a
  // plain string.
  out["userId"] = row.user_id;
  out["localRepoPath"] = or_null(row.local_repo_path);
  out["folderPath"] = or_null(row.folder_path);
  out["repoPath"] = or_null(row.repo_path);
  out["baseCommitSha"] = or_null(row.base_commit_sha);
  out["connectionStatus"] = row.connection_status;
  out["syncStatus"] = row.sync_status;
  out["createdAt"] = row.created_at;
  out["updatedAt"] = row.updated_at;
  out["deletedAt"] = or_null(row.deleted_at);
  out["localUpdatedAt"] = row.local_updated_at;
  out["serverWorkspaceId"] = or_null(row.server_workspace_id);
  out["serverVersion"] = or_null(row.server_version);
  out["nameDirty"] = row.name_dirty;
  out["metadataDirty"] = row.metadata_dirty;
  out["cloudBackupEnabled"] = row.cloud_backup_enabled;
  out["cloudAccountId"] = or_null(row.cloud_account_id);
  return out;
}

// The Tag parameter carries no data; it selects the overload, since C++ cannot overload on the
// return type alone. Both accepted forms are first turned into one object, so the field reads
// below need no second path for arrays.
Result<LocalWorkspaceMutationRequest> read_json(const Json& value, json_read::Tag<LocalWorkspaceMutationRequest>) {
  static constexpr std::string_view kExpected = "struct LocalWorkspaceMutationRequest";
  const Json object = TRY(record_members(value,
                                         {"workspaceId", "currentUserId", "name", "localRepoPath", "baseCommitSha",
                                          "repoFingerprint", "mutationId"},
                                         kExpected));
  auto fields = TRY(json_read::Fields::of(object, kExpected));
  LocalWorkspaceMutationRequest request;
  // Fields are read one after another and the first failure is returned, so this order decides
  // which error a request with several faults reports.
  request.workspace_id = TRY(fields.required<std::string>("workspaceId"));
  request.current_user_id = TRY(fields.required<std::string>("currentUserId"));
  request.name = TRY(fields.optional<std::string>("name"));
  request.local_repo_path = TRY(fields.optional<std::string>("localRepoPath"));
  request.base_commit_sha = TRY(fields.optional<std::string>("baseCommitSha"));
  request.repo_fingerprint = TRY(fields.optional<std::string>("repoFingerprint"));
  request.mutation_id = TRY(fields.optional<std::string>("mutationId"));
  return request;
}

OrderedJson to_json(const ThreadSessionPayload& thread) {
  OrderedJson out = OrderedJson::object();
  out["id"] = thread.id;
  out["workspaceId"] = thread.workspace_id;
  out["title"] = or_null(thread.title);
  // Status and source are written as they stand, without a check against the values listed in the
  // header.
  out["status"] = thread.status;
  out["createdAt"] = or_null(thread.created_at);
  out["updatedAt"] = or_null(thread.updated_at);
  out["baseCommitSha"] = or_null(thread.base_commit_sha);
  out["firstMessageId"] = or_null(thread.first_message_id);
  out["parentThreadId"] = or_null(thread.parent_thread_id);
  out["source"] = thread.source;
  out["anchorNodeId"] = or_null(thread.anchor_node_id);
  return out;
}

// The key list here, the order in to_json above and the struct's members have to agree, or a
// thread given as an array would have its values put in the wrong fields.
Result<ThreadSessionPayload> read_json(const Json& value, json_read::Tag<ThreadSessionPayload>) {
  static constexpr std::string_view kExpected = "struct ThreadSessionPayload";
  const Json object = TRY(record_members(value,
                                         {"id", "workspaceId", "title", "status", "createdAt", "updatedAt",
                                          "baseCommitSha", "firstMessageId", "parentThreadId", "source",
                                          "anchorNodeId"},
                                         kExpected));
  auto fields = TRY(json_read::Fields::of(object, kExpected));
  // Required keys are checked first, in this order, so that the first missing one is named.
  for (std::string_view key : {"id", "workspaceId", "status", "source"}) {
    if (!fields.find(key)) return fail(json_read::missing_field(key));
  }
  ThreadSessionPayload thread;
  thread.id = TRY(fields.required<std::string>("id"));
  thread.workspace_id = TRY(fields.required<std::string>("workspaceId"));
  thread.title = TRY(fields.optional<std::string>("title"));
  // Any string is accepted for status, and for source below; code that depends on a known value
  // has to check it itself.
  thread.status = TRY(fields.required<std::string>("status"));
  thread.created_at = TRY(fields.optional<std::string>("createdAt"));
  thread.updated_at = TRY(fields.optional<std::string>("updatedAt"));
  thread.base_commit_sha = TRY(fields.optional<std::string>("baseCommitSha"));
  thread.first_message_id = TRY(fields.optional<std::string>("firstMessageId"));
  thread.parent_thread_id = TRY(fields.optional<std::string>("parentThreadId"));
  thread.source = TRY(fields.required<std::string>("source"));
  thread.anchor_node_id = TRY(fields.optional<std::string>("anchorNodeId"));
  return thread;
}

}  // namespace db
