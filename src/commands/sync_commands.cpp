/*
 * Registers the commands for cloud backup, for merging server data into the local store, for the
 * queue of local sync events and for insights. Named handler functions come first and the table
 * entries that bind them follow, with arguments matched by position. Apart from the capability
 * query, each handler fetches the store first and stops with its error if that fails. Pushing
 * events is the asynchronous one, and it also uses a pool of cloud clients kept in the
 * application's state and shared between pushes.
 */
#include "commands/glue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/outbox/outbox.h"
#include "db/store.h"
#include "db/workspaces/records.h"
#include "sync/cloud_backup.h"
#include "sync/insights.h"
#include "sync/push.h"
#include "sync/records.h"
#include "sync/server_import.h"

namespace page_commands {

namespace {

// Needs neither the call nor the store, so it can answer before a workspace or a store exists.
Reply get_cloud_sync_capability_command(Call&) { return to_json(cloud_sync::get_cloud_sync_capability()); }

// Replies with the workspace row that the call returns, so the page can update its copy without
// asking again.
Reply enable_workspace_cloud_backup_command(Call& call, std::string workspace_id, std::string user, std::string account) {
  auto store = TRY(store_of(call));
  return to_json(TRY(cloud_sync::enable_workspace_cloud_backup(*store, workspace_id, user, account)));
}

// The payloads are JSON-bearing strings taken as a list, and the whole list goes to one merge
// call. An error from that call fails the command, so no partial list of rows is sent.
Reply merge_server_workspaces_command(Call& call, std::string user, std::string account, std::vector<std::string> payloads) {
  auto store = TRY(store_of(call));
  OrderedJson out = OrderedJson::array();
  // One reply element is made per returned row, in the returned order; a merge that returns no
  // rows replies with [].
  for (const auto& row : TRY(cloud_sync::merge_server_workspaces(*store, user, account, payloads))) out.push_back(to_json(row));
  return out;
}

// The reply is a number, declared as uint64_t, and not the nodes themselves; a page that wants
// them has to read them with another command.
Reply hydrate_local_nodes_from_server_command(Call& call, std::string workspace_id, std::vector<std::string> payloads) {
  auto store = TRY(store_of(call));
  return OrderedJson(TRY(cloud_sync::hydrate_local_nodes_from_server(*store, workspace_id, payloads)));
}

// Replies with the sync event row for the queued change. The mutation id is optional and is passed
// on still optional, so an omitted one is left for the sync code to deal with and is not replaced
// by an empty string here.
Reply enqueue_local_commit_graph_sync_command(Call& call, std::string workspace_id, std::string user, std::string payload, std::optional<std::string> mutation_id) {
  auto store = TRY(store_of(call));
  return to_json(TRY(cloud_sync::enqueue_local_commit_graph_sync(*store, workspace_id, user, payload, mutation_id)));
}

// The result has three outcomes: an error, a time, or null when there is no next retry. Null must
// not be turned into 0, which the page could take for a real time.
Reply get_next_local_sync_retry_at_command(Call& call, std::string user, std::string account) {
  auto store = TRY(store_of(call));
  auto next = TRY(cloud_sync::get_next_local_sync_retry_at(*store, user, account));
  return next ? OrderedJson(*next) : OrderedJson(nullptr);
}

// The application's warm cloud clients, made on the first push.
std::shared_ptr<cloud_sync::CloudClientPool> cloud_clients(app::AppHandle app) {
  // The usual path after the first push: the pool already in the application's state is reused,
  // along with the clients it holds.
  if (auto pool = app.try_state<cloud_sync::CloudClientPool>()) return pool;
  app.manage(std::make_shared<cloud_sync::CloudClientPool>());  // a racing push's pool is kept instead
  // The pool is looked up again and the new one is not returned directly, because another push may
  // have stored its own in between. For example, if pushes A and B both find none and A stores
  // first, B's second lookup gives it A's pool, so both share one.
  return app.try_state<cloud_sync::CloudClientPool>();
}

// Gathers the page's arguments into one PushRequest and runs the push with it. The request owns
// its strings, as they are moved in, so the parameters must not be read after that.
Reply process_local_sync_events_command(Call& call, std::string auth_token, std::string current_user_id,
                                        std::string cloud_account_id, std::optional<std::string> workspace_id,
                                        std::optional<bool> bootstrap_only, std::optional<int64_t> limit) {
  auto store = TRY(store_of(call));
  cloud_sync::PushRequest request;
  request.auth_token = std::move(auth_token);
  request.current_user_id = std::move(current_user_id);
  request.cloud_account_id = std::move(cloud_account_id);
  // An omitted workspace stays empty in the request, which keeps it distinct from a workspace
  // whose id is an empty string.
  request.workspace_id = std::move(workspace_id);
  // Omitted means false, so a push is limited to bootstrap events just when the page asks for it;
  // the limit below stays optional instead of getting a default here.
  request.bootstrap_only = bootstrap_only.value_or(false);
  request.limit = limit;
  // The shared pointer is held in a local for the whole push, since the call below receives a
  // plain reference to the pool.
  auto clients = cloud_clients(call.app());
  // The runtime is passed in and the push is called directly, unlike commands that wrap their work
  // in run_blocking themselves. The reply is the uint64_t the push returns.
  return OrderedJson(TRY(cloud_sync::process_local_sync_events(call.app().runtime(), *store, *clients, request)));
}

// json_list turns the rows into the reply, and a failed read returns before it is reached.
Reply list_local_insights_command(Call& call, std::string workspace_id) {
  auto store = TRY(store_of(call));
  return json_list(TRY(insights::list_local_insights(*store, workspace_id)));
}

// Candidates have their own row type, so the page cannot treat this list as interchangeable with
// that of list_local_insights.
Reply list_local_insight_candidates_command(Call& call, std::string workspace_id) {
  auto store = TRY(store_of(call));
  return json_list(TRY(insights::list_local_insight_candidates(*store, workspace_id)));
}

// Replies with a sync event row, not with the insight: the change is answered by the event that
// stands for it. The page supplies the insight id itself.
Reply upsert_local_insight_command(Call& call, std::string workspace_id, std::string user, std::string insight_id, std::string payload, std::optional<std::string> mutation_id) {
  auto store = TRY(store_of(call));
  return to_json(TRY(insights::upsert_local_insight_payload_for_user(*store, workspace_id, user, insight_id, payload,
                                                                      mutation_id)));
}

// Dismissing also answers with a sync event row, as the upsert does, but it takes no mutation id
// from the page.
Reply local_first_dismiss_insight_command(Call& call, std::string workspace_id, std::string user, std::string insight_id) {
  auto store = TRY(store_of(call));
  return to_json(TRY(insights::local_first_dismiss_insight(*store, workspace_id, user, insight_id)));
}

Reply record_local_insight_feedback_command(Call& call, std::string workspace_id, std::string user, std::string insight_id, std::string action, std::optional<std::string> context) {
  auto store = TRY(store_of(call));
  // Whatever the call returns on success is dropped, and TRY is kept so that a failure is not
  // answered with null, which here means success.
  TRY(insights::record_local_insight_feedback(*store, workspace_id, user, insight_id, action, context));
  return command_registry::reply_null();
}

}  // namespace

// The names given to arg() are those the page sends, while the handlers receive the values by
// position. Many neighbouring arguments are plain strings, so swapping two of them in a
// declaration would still compile and would quietly exchange their values.
void register_sync_commands(command_registry::CommandTable& table) {
  table.add(command("hydrate_local_nodes_from_server", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::vector<std::string>>("payloads")
                .returns<uint64_t>(),
            hydrate_local_nodes_from_server_command);
  // The page's payload_json arrives in the handler as payload and current_user_id as user; the
  // differing names are harmless as long as the order agrees.
  table.add(command("enqueue_local_commit_graph_sync", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("payload_json")
                .arg<std::optional<std::string>>("mutation_id")
                .returns<db::LocalSyncEventRow>(),
            enqueue_local_commit_graph_sync_command);
  table.add(command("merge_server_workspaces", Mode::sync)
                .arg<std::string>("current_user_id")
                .arg<std::string>("cloud_account_id")
                .arg<std::vector<std::string>>("payloads")
                .returns<std::vector<db::LocalWorkspaceRow>>(),
            merge_server_workspaces_command);
  table.add(command("enable_workspace_cloud_backup", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("cloud_account_id")
                .returns<db::LocalWorkspaceRow>(),
            enable_workspace_cloud_backup_command);
  // never_fails() fits because the handler has no TRY and no failing step; adding one would mean
  // dropping this mark.
  table.add(command("get_cloud_sync_capability", Mode::sync).returns<cloud_sync::CloudSyncCapability>().never_fails(),
            get_cloud_sync_capability_command);
  table.add(command("get_next_local_sync_retry_at", Mode::sync)
                .arg<std::string>("current_user_id")
                .arg<std::string>("cloud_account_id")
                .returns<std::optional<int64_t>>(),
            get_next_local_sync_retry_at_command);
  // This entry is asynchronous, unlike the others in this function, because it contacts the cloud.
  // The three optional arguments may be omitted; the first three are required.
  table.add(command("process_local_sync_events", Mode::async)
                .arg<std::string>("auth_token")
                .arg<std::string>("current_user_id")
                .arg<std::string>("cloud_account_id")
                .arg<std::optional<std::string>>("workspace_id")
                .arg<std::optional<bool>>("bootstrap_only")
                .arg<std::optional<int64_t>>("limit")
                .returns<uint64_t>()
                .whole_errors(),
            process_local_sync_events_command);
  table.add(command("list_local_insights", Mode::sync)
                .arg<std::string>("workspace_id")
                .returns<std::vector<db::LocalInsightRow>>(),
            list_local_insights_command);
  table.add(command("list_local_insight_candidates", Mode::sync)
                .arg<std::string>("workspace_id")
                .returns<std::vector<db::LocalInsightCandidateRow>>(),
            list_local_insight_candidates_command);
  table.add(command("upsert_local_insight", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("insight_id")
                .arg<std::string>("payload_json")
                .arg<std::optional<std::string>>("mutation_id")
                .returns<db::LocalSyncEventRow>(),
            upsert_local_insight_command);
  table.add(command("local_first_dismiss_insight", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("insight_id")
                .returns<db::LocalSyncEventRow>(),
            local_first_dismiss_insight_command);
  // context_json is optional, and the void return type corresponds to the null reply the handler
  // gives.
  table.add(command("record_local_insight_feedback", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("current_user_id")
                .arg<std::string>("insight_id")
                .arg<std::string>("action")
                .arg<std::optional<std::string>>("context_json")
                .returns<void>(),
            record_local_insight_feedback_command);
}

}  // namespace page_commands
