/*
 * Connects the page's workspace and thread commands to the TelemetryDb kept in the call's state. A
 * handler fetches the store, reads its arguments by camelCase key, makes one store call and turns
 * the outcome into JSON. TRY returns the first failure at once, so a bad argument ends the command
 * before the store call is made. The handlers are private to this file and are reached through the
 * table that register_workspaces_commands fills.
 */
#include "db/workspace_commands.h"

#include "common/clock.h"
#include "db/listing_trace.h"
#include "db/telemetry_db.h"

namespace db {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

namespace {

// Starts from an array rather than a default value, so an empty list is sent as [] and not as
// null.
template <class T>
OrderedJson json_list(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

Reply list_local_workspaces(Call& call) {
  auto db = TRY(call.state<TelemetryDb>("db"));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto account = TRY(call.optional_arg<std::string>("activeCloudAccountId"));
  return json_list(TRY(db->list_local_workspaces(user, account)));
}

Reply local_first_create_workspace(Call& call) {
  auto db = TRY(call.state<TelemetryDb>("db"));
  auto request = TRY(call.arg<LocalWorkspaceMutationRequest>("request"));
  return to_json(TRY(db->local_first_create_workspace(request)));
}

Reply local_first_rename_workspace(Call& call) {
  auto db = TRY(call.state<TelemetryDb>("db"));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto name = TRY(call.arg<std::string>("name"));
  return to_json(TRY(db->local_first_rename_workspace(workspace_id, user, name)));
}

Reply local_first_reconnect_workspace(Call& call) {
  auto db = TRY(call.state<TelemetryDb>("db"));
  auto request = TRY(call.arg<LocalWorkspaceMutationRequest>("request"));
  return to_json(TRY(db->local_first_reconnect_workspace(request)));
}

Reply local_first_create_thread_session(Call& call) {
  auto db = TRY(call.state<TelemetryDb>("db"));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto payload = TRY(call.arg<ThreadSessionPayload>("payload"));
  return to_json(TRY(db->local_first_create_thread_session(user, std::move(payload))));
}

Reply list_thread_sessions(Call& call) {
  auto db = TRY(call.state<TelemetryDb>("db"));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  // A monotonic clock keeps a change of the system time out of the measurement. Only the store
  // call is timed; the JSON conversion comes after the trace.
  const int64_t started = common::monotonic_millis();
  auto threads = TRY(db->list_thread_sessions_for_workspace(workspace_id));
  trace_slow_listing("list_thread_sessions", workspace_id, threads.size(), common::monotonic_millis() - started);
  return json_list(threads);
}

// Despite the command's name, the store is asked to archive the thread. Success carries no data,
// so the reply is null.
Reply local_first_delete_thread_session(Call& call) {
  auto db = TRY(call.state<TelemetryDb>("db"));
  auto user = TRY(call.arg<std::string>("currentUserId"));
  auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
  auto thread_id = TRY(call.arg<std::string>("threadId"));
  TRY(db->local_first_archive_thread_session(user, workspace_id, thread_id));
  return command_registry::reply_null();
}

}  // namespace

// The strings are the names the page calls by, so renaming a handler is harmless while changing a
// string breaks its callers.
void register_workspaces_commands(command_registry::CommandTable& table) {
  table.add("local_first_create_thread_session", Mode::sync, local_first_create_thread_session);
  table.add("list_thread_sessions", Mode::sync, list_thread_sessions);
  table.add("local_first_delete_thread_session", Mode::sync, local_first_delete_thread_session);
  table.add("list_local_workspaces", Mode::sync, list_local_workspaces);
  table.add("local_first_create_workspace", Mode::sync, local_first_create_workspace);
  table.add("local_first_rename_workspace", Mode::sync, local_first_rename_workspace);
  table.add("local_first_reconnect_workspace", Mode::sync, local_first_reconnect_workspace);
}

}  // namespace db
