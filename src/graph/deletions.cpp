// Branch and workspace deletion: tombstones in one write, then the outbox event in another.
#include "graph/deletions.h"

#include "common/json.h"
#include "db/graph_edits/graph_edits.h"
#include "db/store_clock.h"
#include "db/workspaces/workspaces.h"

namespace graph {

using common::Json;

namespace {

// The text form goes into the tombstones and the event payload alike. It is read once per
// deletion, before the write, so both carry the same deleted_at.
struct DeletionTime {
  int64_t seconds;
  std::string millis_text;
};

DeletionTime deletion_time(const db::Store& store) {
  DeletionTime time;
  time.seconds = store.now_unix_seconds();
  time.millis_text = db::chrono_like_now(store.clock());
  return time;
}

// Opens a store write of its own, so it is called only after the tombstone write has returned,
// never from inside that write's lambda. The payload is serialized before the write starts, which
// keeps the transaction to the single enqueue call. Its row is what both deletions hand back to
// their caller.
Result<db::LocalSyncEventRow> queue_deletion(db::Store& store, std::string_view workspace_id,
                                             std::string_view current_user_id, std::string_view entity_type,
                                             std::string_view entity_id, std::string_view event_type,
                                             const Json& payload) {
  const std::string text = common::to_compact(payload);
  return store.write([&](db::Tx& tx) {
    return db::outbox::enqueue_local_sync_event_for_user(tx, std::string(workspace_id), std::string(current_user_id),
                                                         entity_type, entity_id, event_type, text, std::nullopt);
  });
}

}  // namespace

Result<db::LocalSyncEventRow> delete_branch(db::Store& store, std::string_view workspace_id,
                                            std::string_view current_user_id, std::string_view root_node_id) {
  const DeletionTime time = deletion_time(store);
  TRY(store.write([&](db::Tx& tx) -> Status {
    // The owner check runs in the same transaction as the tombstones, so ownership cannot change
    // between the two. A refusal leaves the lambda here, and the outer TRY then returns before any
    // event is queued.
    TRY(db::workspaces::check_workspace_owner(tx, workspace_id, current_user_id));
    auto home = TRY(db::graph_edits::node_workspace_id(tx, root_node_id));
    // Only a node known to live in a different workspace is refused. An empty home passes on to
    // tombstone_branch, which covers the node that has no row yet.
    if (home && *home != workspace_id)
      return fail("Node " + std::string(root_node_id) + " belongs to another workspace.");
    return db::graph_edits::tombstone_branch(tx, workspace_id, root_node_id, time.millis_text, time.seconds);
  }));
  // The event names only the root of the branch; the descendants tombstoned with it are not listed
  // in the payload.
  const Json payload = {{"delete_mode", "branch"},
                        {"deleted_at", time.millis_text},
                        {"node_id", std::string(root_node_id)},
                        {"workspace_id", std::string(workspace_id)}};
  return queue_deletion(store, workspace_id, current_user_id, "node", root_node_id, "node.delete", payload);
}

Result<db::LocalSyncEventRow> delete_workspace(db::Store& store, std::string_view workspace_id,
                                               std::string_view current_user_id) {
  const DeletionTime time = deletion_time(store);
  TRY(store.write([&](db::Tx& tx) -> Status {
    // Must stay ahead of tombstone_workspace, which is also given the user id and may create a row
    // owned by that user.
    TRY(db::workspaces::check_workspace_owner(tx, workspace_id, current_user_id));
    return db::graph_edits::tombstone_workspace(tx, workspace_id, current_user_id, time.millis_text, time.seconds);
  }));
  // The workspace id is at once the event's workspace, its entity id and a payload member. Unlike
  // a branch deletion, there is no delete_mode.
  const Json payload = {{"deleted_at", time.millis_text}, {"workspace_id", std::string(workspace_id)}};
  return queue_deletion(store, workspace_id, current_user_id, "workspace", workspace_id, "workspace.delete", payload);
}

Result<std::vector<db::LocalDeletedNodeRoot>> list_deleted_node_roots(db::Store& store, std::string_view workspace_id) {
  // A read transaction is enough here, and nothing is stamped or queued.
  return store.read([&](db::ReadTx& tx) { return db::graph_edits::list_deleted_node_roots(tx, workspace_id); });
}

Result<std::vector<std::string>> list_deleted_workspace_ids(db::Store& store) {
  return store.read([&](db::ReadTx& tx) { return db::graph_edits::list_deleted_workspace_ids(tx); });
}

}  // namespace graph
