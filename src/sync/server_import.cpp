/*
 * Folds JSON texts fetched from the server into local workspaces and nodes, and queues a
 * commit-graph snapshot for the way back. Both imports skip a text without a usable id and go on,
 * while a database error leaves through TRY and undoes the whole batch. Each command works inside
 * one store.write, so its checks and the writes that depend on them see the same state.
 */
#include "sync/server_import.h"

#include "common/json.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store_clock.h"
#include "db/workspaces/workspaces.h"

namespace cloud_sync {

using common::Json;

namespace {

// The string under key, or under alt when key is absent; a key present with another type hides alt
// and gives none.
std::optional<std::string> string_member(const Json& object, std::string_view key, std::string_view alt = {}) {
  auto it = object.find(key);
  if (it == object.end() && !alt.empty()) it = object.find(alt);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An array, number or other non-object gives none, so a caller that got an id may look up further
// members.
std::optional<std::string> string_id(const Json& payload) {
  return payload.is_object() ? string_member(payload, "id") : std::nullopt;
}

}  // namespace

Result<std::vector<db::LocalWorkspaceRow>> merge_server_workspaces(db::Store& store, std::string_view current_user_id,
                                                                   std::string_view cloud_account_id,
                                                                   const std::vector<std::string>& payloads) {
  const std::optional<std::string> account{std::string(cloud_account_id)};
  return store.write([&](db::Tx& tx) -> Result<std::vector<db::LocalWorkspaceRow>> {
    TRY(db::workspaces::repair_legacy_cloud_owned_local_rows(tx, current_user_id, cloud_account_id));
    // Read once, so all workspaces of the call that lack an update time get the same version text.
    const std::string now_text = db::chrono_like_now(tx.clock());
    for (const auto& text : payloads) {
      auto parsed = common::parse_json(text);
      if (!parsed) continue;
      auto id = string_id(*parsed);
      if (!id) continue;
      // The spellings are tried in opposite orders: camelCase first for the update time,
      // snake_case first for the commit. A numeric "updatedAt" hides a valid "updated_at", and the
      // version becomes now_text.
      db::workspaces::ServerWorkspace workspace{
          *id, string_member(*parsed, "name").value_or("Untitled workspace"),
          string_member(*parsed, "updatedAt", "updated_at").value_or(now_text),
          string_member(*parsed, "base_commit_sha", "baseCommitSha")};
      TRY(db::workspaces::merge_server_workspace(tx, workspace, current_user_id, cloud_account_id));
    }
    return db::workspaces::list_local_workspaces(tx, current_user_id, account);
  });
}

Result<uint64_t> hydrate_local_nodes_from_server(db::Store& store, std::string_view workspace_id,
                                                 const std::vector<std::string>& payloads) {
  return store.write([&](db::Tx& tx) -> Result<uint64_t> {
    uint64_t inserted = 0;
    for (const auto& text : payloads) {
      auto parsed = common::parse_json(text);
      if (!parsed) continue;
      Json& payload = *parsed;
      auto id = string_id(payload);
      if (!id) continue;
      // A message without a string "workspaceId" passes and is stored under workspace_id.
      if (auto named = string_member(payload, "workspaceId"); named && *named != workspace_id) continue;
      // Both checks must precede the repair and the insert, which would otherwise touch a node
      // that has to be left alone.
      if (TRY(db::outbox::has_unaccepted_node_event(tx, *id))) continue;
      if (TRY(db::ledger::run_awaits_user(tx, *id, workspace_id))) continue;
      TRY(db::nodes::repair_payload_timeline_if_needed(tx, *id, payload));
      // Nodes already present are not counted: three usable payloads, one of them stored before,
      // answer 2.
      if (TRY(db::nodes::insert_server_node_if_absent(tx, *id, workspace_id, payload))) ++inserted;
    }
    return inserted;
  });
}

Result<db::LocalSyncEventRow> enqueue_local_commit_graph_sync(db::Store& store, std::string_view workspace_id,
                                                              std::string_view current_user_id,
                                                              std::string_view payload_json,
                                                              const std::optional<std::string>& mutation_id) {
  const std::optional<std::string> workspace{std::string(workspace_id)};
  const std::optional<std::string> user{std::string(current_user_id)};
  return store.write([&](db::Tx& tx) {
    // The workspace id serves twice, as the event's workspace and as its entity id.
    return db::outbox::enqueue_local_sync_event_for_user(tx, workspace, user, "commit_graph", workspace_id,
                                                         "commit_graph.git_sync_ingest", payload_json, mutation_id);
  });
}

}  // namespace cloud_sync
