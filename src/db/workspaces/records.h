// Records of the workspace and thread tables (`local_workspaces`, `thread_sessions`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace db {

// One workspace (JSON keys camelCase in this order; every key present, null when absent).
struct LocalWorkspaceRow {
  std::string id;
  std::string name;
  std::string user_id;  // "" for an unowned row
  std::optional<std::string> local_repo_path;
  std::optional<std::string> folder_path;
  std::optional<std::string> repo_path;
  std::optional<std::string> base_commit_sha;
  std::string connection_status;  // "connected" or "remote_unconnected"
  std::string sync_status;        // "local_only", "sync_pending" or "synced"
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  int64_t local_updated_at = 0;
  std::optional<std::string> server_workspace_id;
  std::optional<std::string> server_version;
  bool name_dirty = false;
  bool metadata_dirty = false;
  bool cloud_backup_enabled = false;
  std::optional<std::string> cloud_account_id;
};
common::OrderedJson to_json(const LocalWorkspaceRow& row);

// The argument of workspace creation and reconnection: an object with these camelCase keys, or an
// array of the seven values in this order.
struct LocalWorkspaceMutationRequest {
  std::string workspace_id;
  std::string current_user_id;
  std::optional<std::string> name;
  std::optional<std::string> local_repo_path;
  std::optional<std::string> base_commit_sha;
  std::optional<std::string> repo_fingerprint;
  std::optional<std::string> mutation_id;
};
Result<LocalWorkspaceMutationRequest> read_json(const common::Json& value,
                                               json_read::Tag<LocalWorkspaceMutationRequest>);

// One conversation thread (JSON keys camelCase in this order; every key present when written).
struct ThreadSessionPayload {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> title;
  std::string status;  // "active", "done" or "archived"
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> base_commit_sha;
  std::optional<std::string> first_message_id;
  std::optional<std::string> parent_thread_id;
  std::string source;  // "user", "flow", "legacy", "delegation", "workspace_default", "converted_subgraph"
  std::optional<std::string> anchor_node_id;
};
common::OrderedJson to_json(const ThreadSessionPayload& thread);
// Reads an object by its exact camelCase keys (others ignored), or an array of the eleven values.
Result<ThreadSessionPayload> read_json(const common::Json& value, json_read::Tag<ThreadSessionPayload>);

}  // namespace db
