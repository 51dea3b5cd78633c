/*
 * Turns one accepted outbox row into local database writes, choosing the handler by entity type
 * and, for nodes, by event type as well. The handlers take their facts from two JSON sources, the
 * payload stored in the row and the server's optional reply, and keep nothing between calls. All
 * writes go through the caller's transaction, and a failing write's error is handed back to the
 * caller.
 */
#include "sync/acknowledgements.h"

#include "common/json_members.h"
#include "db/insights/insights.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store_clock.h"
#include "db/workspaces/workspaces.h"

namespace cloud_sync {

using common::Json;

namespace {

using common::member;

// The first present of "outputCommitSha" and "output_commit_sha", when it is text.
std::optional<std::string> output_commit(const Json& source) {
  const Json* value = member(source, "outputCommitSha");
  if (!value) value = member(source, "output_commit_sha");
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Status acknowledge_terminal(db::Tx& tx, const db::LocalSyncEventRow& row, const std::optional<Json>& reply) {
  TRY(db::nodes::mark_local_node_persisted(tx, row.entity_id));
  auto payload = common::parse_json(row.payload_json);
  // A payload that does not parse ends here as success: the row's own node is already marked,
  // while the user message and the run ledger stay as they were.
  if (!payload) return {};
  if (const Json* user = member(*payload, "userMessage"))
    if (const Json* id = member(*user, "id"); id && id->is_string())
      TRY(db::nodes::mark_local_node_persisted(tx, id->get_ref<const std::string&>()));
  const Json* finalize = member(*payload, "finalize");
  // The run's result sits either under "finalize" or at the top of the payload. The reference
  // points into payload, which must outlive it.
  const Json& source = finalize ? *finalize : *payload;
  const Json* status = member(source, "status");
  // A status that is absent or not text counts as "completed".
  const std::string status_text = status && status->is_string() ? status->get<std::string>() : "completed";
  auto commit = output_commit(source);
  // The reply's commit wins only when it is there as text: payload "a1" with reply "b2" records
  // "b2", and a reply without a commit keeps "a1".
  if (reply)
    if (auto replied = output_commit(*reply)) commit = std::move(replied);
  return db::ledger::mark_agent_run_finalized_as_text(tx, row.entity_id, status_text, true, commit);
}

Status acknowledge_workspace(db::Tx& tx, const db::LocalSyncEventRow& row, const std::optional<Json>& reply) {
  const std::string now_text = db::chrono_like_now(tx.clock());
  // The local clock stands in as the version when the reply is absent or carries no textual update
  // time.
  std::string version = now_text;
  if (reply) {
    const Json* value = member(*reply, "updatedAt");
    if (!value) value = member(*reply, "updated_at");
    if (value && value->is_string()) version = value->get<std::string>();
  }
  // These say which dirty flags the event covered. An update covers only what its payload names:
  // {"name": "x"} gives name = true and metadata = false, so an unsent folder change stays dirty.
  bool name = false, metadata = false;
  if (row.event_type == "workspace.create") {
    metadata = true;
  } else if (row.event_type == "workspace.bootstrap") {
    name = metadata = true;
  } else if (row.event_type == "workspace.update") {
    auto payload = common::parse_json(row.payload_json);
    if (payload && payload->is_object()) {
      name = payload->contains("name");
      metadata = payload->contains("folderPath") || payload->contains("repoPath") || payload->contains("baseCommitSha");
    }
  }
  return db::workspaces::acknowledge_workspace_sync(tx, row.entity_id, version, name, metadata,
                                                    workspace_change_id(row));
}

}  // namespace

std::optional<std::string> workspace_change_id(const db::LocalSyncEventRow& row) {
  const std::string marker = ":" + row.event_type + ":" + row.entity_id + ":";
  const size_t at = row.idempotency_key.find(marker);
  // The second test refuses a key that ends at the marker, so a returned id is never empty. For
  // workspace.update on w1, the key "k:workspace.update:w1:m7" yields "m7".
  if (at == std::string::npos || at + marker.size() >= row.idempotency_key.size()) return std::nullopt;
  std::string mutation = row.idempotency_key.substr(at + marker.size());
  // A bootstrap is keyed by its snapshot id; the workspace records the enabling that queued it.
  if (row.event_type == "workspace.bootstrap") return "workspace.enable_backup:" + row.entity_id + ":" + mutation;
  return mutation;
}

Status acknowledge_synced_event(db::Tx& tx, const db::LocalSyncEventRow& row, const std::optional<Json>& reply) {
  // A node row with another event type falls through to the last return, which reports success
  // without writing.
  if (row.entity_type == "node" && row.event_type == "node.update_terminal") return acknowledge_terminal(tx, row, reply);
  if (row.entity_type == "insight") return db::insights::mark_local_insight_persisted(tx, row.entity_id);
  if (row.entity_type == "workspace") return acknowledge_workspace(tx, row, reply);
  return {};
}

}  // namespace cloud_sync
