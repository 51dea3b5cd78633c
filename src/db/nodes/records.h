// Records of the graph node table (`local_nodes`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"

namespace db {

// One listed graph node with its outbox state (JSON keys camelCase, in this order).
struct LocalNodeRow {
  std::string node_id;
  std::string workspace_id;
  std::optional<std::string> controlled_by_node_id;
  std::string payload;       // the node payload as JSON text
  std::string sync_status;   // "local_only" or "persisted"
  int64_t finalized_at = 0;  // Unix seconds of the latest local write
  std::optional<int64_t> server_ack_at;
  int64_t retry_attempt = 0;
  std::optional<int64_t> next_retry_at;
  std::optional<std::string> last_upload_error;
};
constexpr auto describe(json_read::Tag<LocalNodeRow>) {
  using json_fields::field;
  using R = LocalNodeRow;
  return json_fields::record<R>(
      {.name = "LocalNodeRow", .module_path = "db"}, field<"node_id">(&R::node_id),
      field<"workspace_id">(&R::workspace_id), field<"controlled_by_node_id">(&R::controlled_by_node_id),
      field<"payload">(&R::payload), field<"sync_status">(&R::sync_status), field<"finalized_at">(&R::finalized_at),
      field<"server_ack_at">(&R::server_ack_at), field<"retry_attempt">(&R::retry_attempt),
      field<"next_retry_at">(&R::next_retry_at), field<"last_upload_error">(&R::last_upload_error));
}
using json_fields::writer::to_json;

// An orchestration control edge: the controlled assistant node and the node that controls it.
struct LocalAgentControlEdge {
  std::string node_id;
  std::string controlled_by_node_id;
};

// A finished assistant node of a workspace with the live user node it answers, as a workspace's
// cloud backup snapshots it. Payloads and execution data are the stored texts.
struct FinishedMessagePairRow {
  std::string assistant_node_id;
  std::string user_payload_json;
  std::string assistant_payload_json;
  std::optional<std::string> execution_data_json;
  // The run: the execution data's "current_run_id", else its "meta"."run_id" (read only when the
  // data is JSON; an object or list as its JSON text), else the run ledger's run of the node, else
  // the node id. A run id stored as a number or a boolean fails the listing with SQLite's
  // conversion text.
  std::string run_id;
  std::string status;
  std::string content;
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> completion_tokens;
  std::optional<int64_t> total_tokens;
  std::optional<std::string> output_commit_sha;
  std::optional<std::string> git_branch_name;
};

}  // namespace db
