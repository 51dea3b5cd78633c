/*
 * Connects two page commands to TelemetryDb. A handler fetches the shared "db" state, decodes its
 * named arguments and makes one database call; the first step that fails ends the command with its
 * error.
 */
#include "db/node_commands.h"

#include "db/listing_trace.h"
#include "db/telemetry_db.h"

namespace db {

using command_registry::Call;
using command_registry::Mode;
using command_registry::Reply;

namespace {

Reply upsert_local_node(Call& call) {
  auto db = TRY(call.state<TelemetryDb>("db"));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  auto node_id = TRY(call.arg<std::string>("nodeId"));
  auto payload = TRY(call.arg<std::string>("payload"));
  // The node id goes first here, unlike the reading order above. Both are strings, so the compiler
  // would not notice a swap.
  TRY(db->upsert_local_node(node_id, workspace_id, payload));
  return command_registry::reply_null();
}

Reply list_local_nodes(Call& call) {
  auto db = TRY(call.state<TelemetryDb>("db"));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  const int64_t started = db->clock().now_unix_millis();
  auto rows = TRY(db->list_local_nodes_for_workspace(workspace_id));
  // The time covers the database call alone, not the JSON building below. A failed listing is not
  // traced.
  trace_slow_listing("list_local_nodes", workspace_id, rows.size(), db->clock().now_unix_millis() - started);
  common::OrderedJson out = common::OrderedJson::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

}  // namespace

void register_nodes_commands(command_registry::CommandTable& table) {
  table.add("list_local_nodes", Mode::sync, list_local_nodes);
  table.add("upsert_local_node", Mode::sync, upsert_local_node);
}

}  // namespace db
