/*
 * Adapts the page's sync and insight calls to the functions that do the work. A typical handler
 * fetches the managed store, reads its named arguments, calls one function of cloud_sync or
 * insights and turns the result into JSON. TRY ends a handler at the first failure, so the work
 * starts after the store and the arguments it needs have been obtained. The push handler
 * additionally shares a pool of cloud clients kept in the application's state.
 * register_sync_commands ties the handlers to the names the page calls.
 */
#include "sync/commands.h"

#include "db/store.h"
#include "sync/cloud_backup.h"
#include "sync/insights.h"
#include "sync/push.h"
#include "sync/server_import.h"

namespace cloud_sync {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

namespace {

// The state is looked up by type and by the name "db", so both must match how the store was
// registered. The handler's shared_ptr keeps the store alive until the handler returns.
Result<std::shared_ptr<db::Store>> store_of(Call& call) { return call.state<db::Store>("db"); }

Reply get_cloud_sync_capability_command(Call&) { return to_json(get_cloud_sync_capability()); }

Reply enable_workspace_cloud_backup_command(Call& call) {
  auto store = TRY(store_of(call));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto account = TRY(call.arg<std::string>("cloudAccountId"));
  return to_json(TRY(enable_workspace_cloud_backup(*store, workspace_id, user, account)));
}

Reply merge_server_workspaces_command(Call& call) {
  auto store = TRY(store_of(call));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto account = TRY(call.arg<std::string>("cloudAccountId"));
  auto payloads = TRY(call.arg<std::vector<std::string>>("payloads"));
  // Rows are appended in the order the merge returned them; an empty result gives an empty array,
  // not null.
  OrderedJson out = OrderedJson::array();
  for (const auto& row : TRY(merge_server_workspaces(*store, user, account, payloads))) out.push_back(to_json(row));
  return out;
}

Reply hydrate_local_nodes_from_server_command(Call& call) {
  auto store = TRY(store_of(call));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  auto payloads = TRY(call.arg<std::vector<std::string>>("payloads"));
  return OrderedJson(TRY(hydrate_local_nodes_from_server(*store, workspace_id, payloads)));
}

Reply enqueue_local_commit_graph_sync_command(Call& call) {
  auto store = TRY(store_of(call));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto payload = TRY(call.arg<std::string>("payloadJson"));
  // Optional, unlike the four values above: without it the enqueue is called with an empty
  // optional, and a failure to read it still ends the command.
  auto mutation_id = TRY(call.optional_arg<std::string>("mutationId"));
  return to_json(TRY(enqueue_local_commit_graph_sync(*store, workspace_id, user, payload, mutation_id)));
}

Reply get_next_local_sync_retry_at_command(Call& call) {
  auto store = TRY(store_of(call));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto account = TRY(call.arg<std::string>("cloudAccountId"));
  auto next = TRY(get_next_local_sync_retry_at(*store, user, account));
  // With no retry due the page gets JSON null, so it has to tell null from a time.
  return next ? OrderedJson(*next) : OrderedJson(nullptr);
}

// The application's warm cloud clients, made on the first push.
std::shared_ptr<CloudClientPool> cloud_clients(app::AppHandle app) {
  // The state is read again after manage instead of returning the pool just made. If two first
  // pushes both find nothing here, both build a pool, but the second lookup gives both the one
  // that was kept, so they share its clients.
  if (auto pool = app.try_state<CloudClientPool>()) return pool;
  app.manage(std::make_shared<CloudClientPool>());  // a racing push's pool is kept instead
  return app.try_state<CloudClientPool>();
}

Reply process_local_sync_events_command(Call& call) {
  auto store = TRY(store_of(call));
  PushRequest request;
  request.auth_token = TRY(call.arg<std::string>("authToken"));
  request.current_user_id = TRY(call.arg<std::string>("currentUserId"));
  request.cloud_account_id = TRY(call.arg<std::string>("cloudAccountId"));
  request.workspace_id = TRY(call.optional_arg<std::string>("workspaceId"));
  // Leaving the flag out means false. The limit on the next line stays optional instead, so the
  // push itself decides what no limit means.
  request.bootstrap_only = TRY(call.optional_arg<bool>("bootstrapOnly")).value_or(false);
  request.limit = TRY(call.optional_arg<int64_t>("limit"));
  // Fetched after the arguments, so a call with a missing token or user fails before a pool is
  // made. The local shared_ptr holds the pool for the whole push, which takes it by reference.
  auto clients = cloud_clients(call.app());
  return OrderedJson(TRY(process_local_sync_events(call.app().runtime(), *store, *clients, request)));
}

// Picks to_json by the item type, so a new row type needs an overload that can be found from here.
// Order is kept and an empty list becomes [].
template <class T>
OrderedJson json_list(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

Reply list_local_insights_command(Call& call) {
  auto store = TRY(store_of(call));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  return json_list(TRY(insights::list_local_insights(*store, workspace_id)));
}

Reply list_local_insight_candidates_command(Call& call) {
  auto store = TRY(store_of(call));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  return json_list(TRY(insights::list_local_insight_candidates(*store, workspace_id)));
}

Reply upsert_local_insight_command(Call& call) {
  auto store = TRY(store_of(call));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto insight_id = TRY(call.arg<std::string>("insightId"));
  auto payload = TRY(call.arg<std::string>("payloadJson"));
  auto mutation_id = TRY(call.optional_arg<std::string>("mutationId"));
  return to_json(TRY(insights::upsert_local_insight_payload_for_user(*store, workspace_id, user, insight_id, payload,
                                                                      mutation_id)));
}

Reply local_first_dismiss_insight_command(Call& call) {
  auto store = TRY(store_of(call));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto insight_id = TRY(call.arg<std::string>("insightId"));
  return to_json(TRY(insights::local_first_dismiss_insight(*store, workspace_id, user, insight_id)));
}

Reply record_local_insight_feedback_command(Call& call) {
  auto store = TRY(store_of(call));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto insight_id = TRY(call.arg<std::string>("insightId"));
  auto action = TRY(call.arg<std::string>("action"));
  auto context = TRY(call.optional_arg<std::string>("contextJson"));
  // A success carries no value, so TRY serves here just to return a failure; the page gets null
  // once the feedback is recorded.
  TRY(insights::record_local_insight_feedback(*store, workspace_id, user, insight_id, action, context));
  return command_registry::reply_null();
}

}  // namespace

// The names are the contract with the page: a renamed string breaks its callers even though the
// code still builds. A new handler can't be reached through the table until it has a line here.
void register_sync_commands(command_registry::CommandTable& table) {
  table.add("list_local_insights", Mode::sync, list_local_insights_command);
  table.add("list_local_insight_candidates", Mode::sync, list_local_insight_candidates_command);
  table.add("upsert_local_insight", Mode::sync, upsert_local_insight_command);
  table.add("local_first_dismiss_insight", Mode::sync, local_first_dismiss_insight_command);
  table.add("record_local_insight_feedback", Mode::sync, record_local_insight_feedback_command);
  table.add("hydrate_local_nodes_from_server", Mode::sync, hydrate_local_nodes_from_server_command);
  table.add("enqueue_local_commit_graph_sync", Mode::sync, enqueue_local_commit_graph_sync_command);
  table.add("merge_server_workspaces", Mode::sync, merge_server_workspaces_command);
  table.add("enable_workspace_cloud_backup", Mode::sync, enable_workspace_cloud_backup_command);
  table.add("get_cloud_sync_capability", Mode::sync, get_cloud_sync_capability_command);
  table.add("get_next_local_sync_retry_at", Mode::sync, get_next_local_sync_retry_at_command);
  // The one asynchronous entry: this handler works with the runtime and the cloud clients, where
  // the others use at most the local store.
  table.add("process_local_sync_events", Mode::async, process_local_sync_events_command);
}

}  // namespace cloud_sync
