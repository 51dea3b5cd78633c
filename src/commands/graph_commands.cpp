/*
 * Connects the page's workspace, thread, node and deletion commands to the database and graph
 * layers. Registration pairs each command name and its declared arguments with a handler, which
 * takes those arguments in the same order. A handler first fetches the store, then either runs one
 * db function inside a read or write callback or hands the whole store to a graph function. TRY
 * ends the handler at the first failure, so a reply is built only from a successful result: an
 * object, a list, a string or null.
 */
#include "commands/glue.h"

#include "common/clock.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "db/workspaces/threads.h"
#include "db/workspaces/workspaces.h"
#include "graph/deletions.h"
#include "graph/listing_trace.h"
#include "graph/node_edits.h"
#include "graph/subgraph_conversion.h"
#include "graph/workspace_folders.h"

namespace page_commands {

namespace {

// This listing runs through store->write with a db::Tx, while the thread and node listings below
// use store->read with a db::ReadTx. Treat it as a call that may write, and don't move it to read
// on the strength of its name. An empty account is passed on as it is.
Reply list_local_workspaces(Call& call, std::string user, std::optional<std::string> account) {
  auto store = TRY(store_of(call));
  return json_list(TRY(store->write([&](db::Tx& tx) { return db::workspaces::list_local_workspaces(tx, user, account); })));
}

// The store is passed rather than an open transaction, so the graph function sets its own
// transaction bounds. The rename below differs: it is one db call inside one write.
Reply create_workspace_command(Call& call, db::LocalWorkspaceMutationRequest request) {
  auto store = TRY(store_of(call));
  return to_json(TRY(graph::local_first_create_workspace(*store, request)));
}

// The three ids and names are all strings, so a swapped pair would still compile; the order has to
// follow the registration: workspace, user, name. The row returned by the write is the reply, so
// no second read is needed.
Reply local_first_rename_workspace(Call& call, std::string workspace_id, std::string user, std::string name) {
  auto store = TRY(store_of(call));
  return to_json(TRY(store->write(
      [&](db::Tx& tx) { return db::workspaces::local_first_rename_workspace(tx, workspace_id, user, name); })));
}

Reply reconnect_workspace_command(Call& call, db::LocalWorkspaceMutationRequest request) {
  auto store = TRY(store_of(call));
  return to_json(TRY(graph::local_first_reconnect_workspace(*store, request)));
}

// The callback moves payload out, so it is good for one run only, and nothing after the write may
// read payload. The reply is built from the session the db function returns, not from what the
// page sent.
Reply local_first_create_thread_session(Call& call, std::string user, db::ThreadSessionPayload payload) {
  auto store = TRY(store_of(call));
  return to_json(TRY(store->write(
      [&](db::Tx& tx) { return db::workspaces::local_first_create_thread_session(tx, user, std::move(payload)); })));
}

Reply list_thread_sessions(Call& call, std::string workspace_id) {
  auto store = TRY(store_of(call));
  // A monotonic clock keeps a change of the system time out of the measurement. The span covers
  // the read but not the building of the JSON: a start at 1000 and an end at 1250 report 250 ms.
  const int64_t started = common::monotonic_millis();
  auto threads = TRY(store->read(
      [&](db::ReadTx& tx) { return db::workspaces::list_thread_sessions_for_workspace(tx, workspace_id); }));
  // Called after every successful read; whether the time counts as slow is left to the trace
  // function. A failed read has already returned through TRY and leaves no trace.
  graph::trace_slow_listing("list_thread_sessions", workspace_id, threads.size(), common::monotonic_millis() - started);
  return json_list(threads);
}

// The command is called delete, but what runs is the archive function of the workspaces layer.
// Don't rely on the session's data being gone afterwards.
Reply local_first_delete_thread_session(Call& call, std::string user, std::string workspace_id, std::string thread_id) {
  auto store = TRY(store_of(call));
  TRY(store->write([&](db::Tx& tx) {
    return db::workspaces::local_first_archive_thread_session(tx, user, workspace_id, thread_id);
  }));
  // The command is declared to return void, and null is how that success reaches the page. A
  // failed write has already left through TRY.
  return command_registry::reply_null();
}

Reply upsert_local_node(Call& call, std::string workspace_id, std::string node_id, std::string payload) {
  auto store = TRY(store_of(call));
  // The db function takes node_id before workspace_id, the reverse of the handler's own order.
  // Both are strings, so the compiler would not catch a swap. The payload is handed on as text,
  // without being parsed here.
  TRY(store->write([&](db::Tx& tx) { return db::nodes::upsert_local_node(tx, node_id, workspace_id, payload); }));
  return command_registry::reply_null();
}

Reply list_local_nodes(Call& call, std::string workspace_id) {
  auto store = TRY(store_of(call));
  // Both readings must come from the same clock, here the store's. Mixing one of them with
  // common::monotonic_millis would subtract two unrelated time bases.
  const int64_t started = store->clock().now_unix_millis();
  auto rows =
      TRY(store->read([&](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, workspace_id); }));
  graph::trace_slow_listing("list_local_nodes", workspace_id, rows.size(), store->clock().now_unix_millis() - started);
  return json_list(rows);
}

Reply local_first_update_node_tags(Call& call, std::string workspace_id, std::string user, std::string node_id, std::vector<std::string> tags, std::string action) {
  auto store = TRY(store_of(call));
  // The result is wrapped directly instead of going through to_json, because the command is
  // declared to return a string. The page therefore gets a single JSON string, not an object; the
  // highlight and collapse handlers reply the same way.
  return OrderedJson(TRY(graph::update_node_tags(*store, workspace_id, user, node_id, tags, action)));
}

// action comes before highlight, which the page sends as highlight_json. The text is passed on
// unparsed, so any check of its form belongs to the graph function.
Reply local_first_update_node_highlight(Call& call, std::string workspace_id, std::string user, std::string node_id, std::string action, std::string highlight) {
  auto store = TRY(store_of(call));
  return OrderedJson(TRY(graph::update_node_highlight(*store, workspace_id, user, node_id, action, highlight)));
}

// collapsed is the state wanted, not a request to flip the current one, so the page must say which
// of the two it means.
Reply local_first_set_node_collapsed(Call& call, std::string workspace_id, std::string user, std::string node_id, bool collapsed) {
  auto store = TRY(store_of(call));
  return OrderedJson(TRY(graph::set_node_collapsed(*store, workspace_id, user, node_id, collapsed)));
}

// The reply is a db::LocalSyncEventRow, not the nodes that were removed. Deleting a workspace
// answers with the same type, so the page can treat both replies alike.
Reply local_first_delete_branch(Call& call, std::string workspace_id, std::string user, std::string root) {
  auto store = TRY(store_of(call));
  return to_json(TRY(graph::delete_branch(*store, workspace_id, user, root)));
}

Reply local_first_delete_workspace(Call& call, std::string workspace_id, std::string user) {
  auto store = TRY(store_of(call));
  return to_json(TRY(graph::delete_workspace(*store, workspace_id, user)));
}

Reply list_local_deleted_node_roots(Call& call, std::string workspace_id) {
  auto store = TRY(store_of(call));
  // With no deleted roots the reply is [] and not null, because json_list starts from an empty
  // array and appends the records in the order it got them.
  return json_list(TRY(graph::list_deleted_node_roots(*store, workspace_id)));
}

// Takes neither a workspace nor a user, so the answer is not narrowed by either. The ids are plain
// strings, which convert to a JSON array without a to_json of their own.
Reply list_local_deleted_workspace_ids(Call& call) {
  auto store = TRY(store_of(call));
  return OrderedJson(TRY(graph::list_deleted_workspace_ids(*store)));
}

// Five strings in a row make the order critical: workspace, root, key, target, user. The user
// comes last here but second in the node edits above. key is the idempotency key, which must
// arrive unchanged for a repeated request to be recognized as the same one.
Reply convert_subgraph_to_thread_command(Call& call, std::string workspace_id, std::string root, std::string key, std::string target, std::string user) {
  auto store = TRY(store_of(call));
  return to_json(TRY(graph::convert_subgraph_to_thread(*store, workspace_id, root, key, target, user)));
}

}  // namespace

// Argument names are what the page sends; the handler's parameters follow by position and may be
// named differently, as root_node_id and root are. In the thread deletion, current_user_id,
// workspace_id and thread_id fill user, workspace_id and thread_id. Changing the order on one side
// alone would mix up ids of the same type, so change both together.
void register_graph_commands(command_registry::CommandTable& table) {
  table.add(command("list_local_nodes", Mode::sync)
                .arg<std::string>("workspace_id")
                .returns<std::vector<db::LocalNodeRow>>(),
            list_local_nodes);
  table.add(command("upsert_local_node", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("node_id")
                .arg<std::string>("payload")
                .returns<void>(),
            upsert_local_node);
  table.add(command("local_first_create_thread_session", Mode::sync)
                .arg<std::string>("current_user_id")
                .arg<db::ThreadSessionPayload>("payload")
                .returns<db::ThreadSessionPayload>(),
            local_first_create_thread_session);
  table.add(command("list_thread_sessions", Mode::sync)
                .arg<std::string>("workspace_id")
                .returns<std::vector<db::ThreadSessionPayload>>(),
            list_thread_sessions);
  table.add(command("local_first_delete_thread_session", Mode::sync)
                .arg<std::string>("current_user_id")
                .arg<std::string>("workspace_id")
                .arg<std::string>("thread_id")
                .returns<void>(),
            local_first_delete_thread_session);
  // The account is optional, so the page can list workspaces without an active cloud account.
  table.add(command("list_local_workspaces", Mode::sync)
                .arg<std::string>("current_user_id")
                .arg<std::optional<std::string>>("active_cloud_account_id")
                .returns<std::vector<db::LocalWorkspaceRow>>(),
            list_local_workspaces);
  table.add(command("local_first_create_workspace", Mode::sync)
                .arg<db::LocalWorkspaceMutationRequest>("request")
                .returns<db::LocalWorkspaceRow>(),
            create_workspace_command);
  table.add(command("local_first_rename_workspace", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("name")
                .returns<db::LocalWorkspaceRow>(),
            local_first_rename_workspace);
  // Shares its request type with local_first_create_workspace, so a change to that type affects
  // both commands.
  table.add(command("local_first_reconnect_workspace", Mode::sync)
                .arg<db::LocalWorkspaceMutationRequest>("request")
                .returns<db::LocalWorkspaceRow>(),
            reconnect_workspace_command);
  table.add(command("local_first_update_node_tags", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("node_id")
                .arg<std::vector<std::string>>("tags")
                .arg<std::string>("action")
                .returns<std::string>(),
            local_first_update_node_tags);
  table.add(command("local_first_update_node_highlight", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("node_id")
                .arg<std::string>("action")
                .arg<std::string>("highlight_json")
                .returns<std::string>(),
            local_first_update_node_highlight);
  table.add(command("local_first_set_node_collapsed", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("node_id")
                .arg<bool>("collapsed")
                .returns<std::string>(),
            local_first_set_node_collapsed);
  table.add(command("local_first_delete_branch", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("root_node_id")
                .returns<db::LocalSyncEventRow>(),
            local_first_delete_branch);
  table.add(command("local_first_delete_workspace", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .returns<db::LocalSyncEventRow>(),
            local_first_delete_workspace);
  table.add(command("list_local_deleted_node_roots", Mode::sync)
                .arg<std::string>("workspace_id")
                .returns<std::vector<db::LocalDeletedNodeRoot>>(),
            list_local_deleted_node_roots);
  table.add(command("list_local_deleted_workspace_ids", Mode::sync).returns<std::vector<std::string>>(),
            list_local_deleted_workspace_ids);
  table.add(command("convert_subgraph_to_thread", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("root_node_id")
                .arg<std::string>("idempotency_key")
                .arg<std::string>("target_thread_id")
                .arg<std::string>("current_user_id")
                .returns<graph::ConvertSubgraphToThreadResult>(),
            convert_subgraph_to_thread_command);
}

}  // namespace page_commands
