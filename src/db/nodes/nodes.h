// Graph nodes (`local_nodes`): written whole from their payloads, read singly or as a workspace's
// listing with its outbox state, and the orchestration control edges.
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
// Payloads are parsed only through common::parse_json, so a payload nested deeper than
// common::kMaxJsonDepth is an invalid payload, never a walk that exhausts the stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/nodes/payload_columns.h"
#include "db/nodes/records.h"
#include "db/tx.h"

namespace db::nodes {

// Writes one node from its payload (a JSON object as text): the payload is kept whole, re-serialised
// with sorted keys, beside the columns copied out of it. An existing row keeps its thread and output
// commit when the payload has none, its creation time and its tombstone. A user node then claims its
// thread's first message; the thread's first assistant reply to that message names a blank thread.
// Text that is not a JSON object is refused ("Invalid local node payload: {reason}") and nothing is
// written.
Status upsert_local_node(Tx& tx, std::string_view node_id, std::string_view workspace_id,
                         std::string_view payload_json);
// The payload text read as upsert_local_node reads it, refused with the same text. A caller with a
// long payload parses it before it waits for the writer connection and hands the object to
// upsert_parsed_local_node, which writes it as upsert_local_node writes the text.
Result<common::Json> parse_local_node_payload(std::string_view payload_json);
Status upsert_parsed_local_node(Tx& tx, std::string_view node_id, std::string_view workspace_id,
                                common::Json payload);
// A parsed payload worked out for its row ahead of the write: the stored text, the columns and the
// thread title, which for a long answer take longer than the row's write itself. A caller prepares
// it before it waits for the writer connection, so the connection is held only for the rows
// (upsert_prepared_local_node writes what upsert_parsed_local_node would). The columns' "now" is
// the clock's at preparing. None, with the payload left as it was, when its timeline has no
// structured events: that repair reads the store, so such a payload goes to
// upsert_parsed_local_node within the write.
struct PreparedLocalNode {
  std::string stored_payload;
  NodePayloadColumns columns;
  std::optional<std::string> title;
};
std::optional<PreparedLocalNode> prepare_local_node(common::Json& payload, const common::Clock& clock);
Status upsert_prepared_local_node(Tx& tx, std::string_view node_id, std::string_view workspace_id,
                                  const PreparedLocalNode& node);

// The live node's payload with tool outputs bounded; none for a missing, tombstoned or NULL payload.
Result<std::optional<std::string>> get_local_node_payload(ReadTx& tx, std::string_view node_id);
// The live node's parent id; none for a missing or tombstoned node or a root.
Result<std::optional<std::string>> get_local_node_parent_id(ReadTx& tx, std::string_view node_id);
// The live node's workspace id, payload (tool outputs bounded) and the thread its row keeps; none
// for a missing node. The thread column outlives the payload's own thread: a run's final payload
// names none, and the row keeps the thread the node was launched in.
struct LocalNodePlace {
  std::string workspace_id;
  std::string payload;
  std::optional<std::string> thread_id;
};
Result<std::optional<LocalNodePlace>> get_local_node_workspace_and_payload(ReadTx& tx, std::string_view node_id);

// The workspace's live nodes, hidden and insight-run nodes left out, each with its outbox state,
// in order of their latest local write; payloads with tool outputs bounded.
Result<std::vector<LocalNodeRow>> list_local_nodes_for_workspace(ReadTx& tx, std::string_view workspace_id);

// Control edges (controlled assistant node, controlling node) of the live nodes in the live
// workspaces of the user or of no user, by node id.
Result<std::vector<LocalAgentControlEdge>> list_local_agent_control_edges_for_user(ReadTx& tx,
                                                                                 std::string_view user_id);

// The workspace's live assistant nodes in a terminal status (completed, failed, cancelled, error,
// needs_user_action, failed_setup, failed_spawn, failed_runtime, failed_finalization) whose live
// parent node of the same workspace exists, both with a payload; oldest local write first.
Result<std::vector<FinishedMessagePairRow>> list_finished_message_pairs(ReadTx& tx, std::string_view workspace_id);

// Inserts a node the cloud server holds, unless a node with its id exists here (in any workspace,
// live or tombstoned: local rows are never overwritten). The columns come from the payload as
// node_columns_from_payload reads them, the payload is stored whole with sorted keys, and
// server_ack_at is the current second as text. True when a row was added.
Result<bool> insert_server_node_if_absent(Tx& tx, std::string_view node_id, std::string_view workspace_id,
                                          const common::Json& payload);

// Records the server's acceptance of the node: server_ack_at = the current second as text. A missing
// node changes nothing.
Status mark_local_node_persisted(Tx& tx, std::string_view node_id);

// Fills a payload's missing structured timeline in place: from the node's stored execution data
// when that holds a structured timeline, else rebuilt from the node's run journal and appended
// after the payload's own items (journal payloads that cannot be parsed are skipped). Fails only
// on SQLite errors.
Status repair_payload_timeline_if_needed(ReadTx& tx, std::string_view node_id, common::Json& payload);
// Whether that repair would look at the store: the payload's timeline has no structured events.
bool payload_timeline_needs_repair(const common::Json& payload);

}  // namespace db::nodes
