// Records of the workspace and thread tables (`local_workspaces`, `thread_sessions`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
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
constexpr auto describe(json_read::Tag<LocalWorkspaceRow>) {
  using json_fields::field;
  using R = LocalWorkspaceRow;
  return json_fields::record<R>(
      {.name = "LocalWorkspaceRow", .module_path = "db"}, field<"id">(&R::id), field<"name">(&R::name),
      field<"user_id">(&R::user_id), field<"local_repo_path">(&R::local_repo_path),
      field<"folder_path">(&R::folder_path), field<"repo_path">(&R::repo_path),
      field<"base_commit_sha">(&R::base_commit_sha), field<"connection_status">(&R::connection_status),
      field<"sync_status">(&R::sync_status), field<"created_at">(&R::created_at), field<"updated_at">(&R::updated_at),
      field<"deleted_at">(&R::deleted_at), field<"local_updated_at">(&R::local_updated_at),
      field<"server_workspace_id">(&R::server_workspace_id), field<"server_version">(&R::server_version),
      field<"name_dirty">(&R::name_dirty), field<"metadata_dirty">(&R::metadata_dirty),
      field<"cloud_backup_enabled">(&R::cloud_backup_enabled), field<"cloud_account_id">(&R::cloud_account_id));
}

// The argument of workspace creation and reconnection: an object with these camelCase keys (others
// ignored), or an array of the seven values in this order. Creation and reconnection refuse a
// localRepoPath that is not absolute once trimmed (graph/workspace_folders.h).
struct LocalWorkspaceMutationRequest {
  std::string workspace_id;
  std::string current_user_id;
  std::optional<std::string> name;
  std::optional<std::string> local_repo_path;
  std::optional<std::string> base_commit_sha;
  std::optional<std::string> repo_fingerprint;
  std::optional<std::string> mutation_id;
};
constexpr auto describe(json_read::Tag<LocalWorkspaceMutationRequest>) {
  using json_fields::field;
  using R = LocalWorkspaceMutationRequest;
  return json_fields::record<R>({.name = "LocalWorkspaceMutationRequest", .module_path = "db"},
                                field<"workspace_id">(&R::workspace_id), field<"current_user_id">(&R::current_user_id),
                                field<"name">(&R::name),
                                field<"local_repo_path">(&R::local_repo_path),
                                field<"base_commit_sha">(&R::base_commit_sha),
                                field<"repo_fingerprint">(&R::repo_fingerprint), field<"mutation_id">(&R::mutation_id));
}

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
// Read from an object by its exact camelCase keys (others ignored), or an array of the eleven values.
constexpr auto describe(json_read::Tag<ThreadSessionPayload>) {
  using json_fields::field;
  using R = ThreadSessionPayload;
  return json_fields::record<R>({.name = "ThreadSessionPayload", .module_path = "db"}, field<"id">(&R::id),
                                field<"workspace_id">(&R::workspace_id), field<"title">(&R::title),
                                field<"status">(&R::status), field<"created_at">(&R::created_at),
                                field<"updated_at">(&R::updated_at), field<"base_commit_sha">(&R::base_commit_sha),
                                field<"first_message_id">(&R::first_message_id),
                                field<"parent_thread_id">(&R::parent_thread_id), field<"source">(&R::source),
                                field<"anchor_node_id">(&R::anchor_node_id));
}
using json_fields::writer::to_json;

}  // namespace db
