// Records of the graph edits: tombstoned nodes, and the rows a subgraph conversion reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/json_fields.h"
#include "db/workspaces/records.h"

namespace db {

// One tombstoned node of a workspace (JSON keys camelCase in this order).
struct LocalDeletedNodeRoot {
  std::string workspace_id;
  std::string node_id;
  int64_t deleted_at = 0;  // the node's last local change (its deletion), in Unix seconds
};
constexpr auto describe(json_read::Tag<LocalDeletedNodeRoot>) {
  using json_fields::field;
  using R = LocalDeletedNodeRoot;
  return json_fields::record<R>({.name = "LocalDeletedNodeRoot", .module_path = "db"},
                                field<"workspace_id">(&R::workspace_id), field<"node_id">(&R::node_id),
                                field<"deleted_at">(&R::deleted_at));
}
using json_fields::writer::to_json;

}  // namespace db

namespace db::graph_edits {

// What the conversion reads of a node it checks or moves.
struct ConversionNode {
  std::string id;
  std::optional<std::string> parent_id;
  std::string role;
  std::optional<std::string> status;
  std::optional<std::string> thread_id;
  std::string content;
  std::optional<std::string> base_commit_sha;
  std::optional<std::string> payload_json;
};

// A `subgraph_thread_conversions` row with its target thread as stored now.
struct StoredConversion {
  std::string id;
  std::string root_node_id;
  std::optional<std::string> source_thread_id;
  std::string target_thread_id;
  std::string original_parent_id;
  std::string moved_node_ids_json;
  ThreadSessionPayload thread;
};

// The thread a conversion creates: status 'active', source 'converted_subgraph', never deleted.
struct ConvertedThreadRow {
  std::string id;
  std::string workspace_id;
  std::string title;  // may be empty
  std::optional<std::string> base_commit_sha;
  std::string first_message_id;
  std::optional<std::string> parent_thread_id;
  std::string anchor_node_id;
  std::string created_at;  // also updated_at
  int64_t local_updated_at = 0;
};

// The record of one conversion.
struct ConversionRow {
  std::string id;
  std::string workspace_id;
  std::string idempotency_key;
  std::string root_node_id;
  std::optional<std::string> source_thread_id;
  std::string target_thread_id;
  std::string original_parent_id;
  std::string moved_node_ids_json;
  std::string created_at;
};

}  // namespace db::graph_edits
