/*
 * Binds page commands to the telemetry store, so each handler is a thin adapter between JSON
 * arguments and one store operation. A handler first fetches the shared store from the call, then
 * its arguments, then runs the operation; the first step that fails ends the command with its
 * error, so a bad argument is reported before anything is written. Replies take three shapes: a
 * value, a JSON null for writes with nothing to return or reads that found nothing, and an array
 * for lists. The handlers capture nothing, so the store is their only lasting state.
 */
#include "db/telemetry_commands.h"

#include "common/utf8.h"
#include "db/settings_telemetry.h"

namespace db {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

namespace {

// The store as the session and settings commands name their parameter.
Result<std::shared_ptr<TelemetryDb>> telemetry(Call& call) { return call.state<TelemetryDb>("telemetry"); }

// Null means that no value is stored. A stored empty string is still a value and is replied as "",
// because the test is on the optional and not on the text.
Reply text_or_null(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// T needs a to_json overload that gives something the array can hold. Items keep the order of the
// vector, and an empty vector gives [] rather than null, since out starts as an array.
template <class T>
Reply json_list(const std::vector<T>& items) {
  auto out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

void register_session_commands(command_registry::CommandTable& table) {
  table.add("create_session_db", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    auto session_id = TRY(call.arg<std::string>("sessionId"));
    TRY(store->ensure_session(session_id));
    // A file path need not be valid UTF-8 but JSON text must be, so the path is decoded lossily:
    // undecodable bytes are replaced instead of failing a command whose session row is already
    // written.
    return OrderedJson(common::utf8::decode_lossy(store->path().string()));
  });
  table.add("record_tool_call", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    auto session_id = TRY(call.arg<std::string>("sessionId"));
    auto name = TRY(call.arg<std::string>("name"));
    // These three may be absent, and the absence is passed on as an empty optional, so a call
    // without an error stays distinct from one whose error text is empty.
    auto parameters = TRY(call.optional_arg<std::string>("parameters"));
    auto result = TRY(call.optional_arg<std::string>("result"));
    auto error = TRY(call.optional_arg<std::string>("error"));
    auto started_at = TRY(call.arg<int64_t>("startedAt"));
    auto completed_at = TRY(call.arg<int64_t>("completedAt"));
    return OrderedJson(
        TRY(record_tool_call(*store, session_id, name, parameters, result, error, started_at, completed_at)));
  });
  table.add("kv_set", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    auto session_id = TRY(call.arg<std::string>("sessionId"));
    auto key = TRY(call.arg<std::string>("key"));
    auto value = TRY(call.arg<std::string>("value"));
    TRY(kv_set(*store, session_id, key, value));
    return command_registry::reply_null();
  });
  table.add("kv_get", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    auto session_id = TRY(call.arg<std::string>("sessionId"));
    auto key = TRY(call.arg<std::string>("key"));
    // A missing key is a successful reply of null, not an error, so the page can probe for a key.
    return text_or_null(TRY(kv_get(*store, session_id, key)));
  });
  table.add("add_message", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    auto session_id = TRY(call.arg<std::string>("sessionId"));
    auto role = TRY(call.arg<std::string>("role"));
    auto content = TRY(call.arg<std::string>("content"));
    auto metadata = TRY(call.optional_arg<std::string>("metadata"));
    return OrderedJson(TRY(add_message(*store, session_id, role, content, metadata)));
  });
  table.add("update_session_status", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    auto session_id = TRY(call.arg<std::string>("sessionId"));
    auto status = TRY(call.arg<std::string>("status"));
    // Only the status is passed on; this command has no arguments for the repository or worktree
    // path.
    TRY(update_session_status(*store, session_id, status));
    return command_registry::reply_null();
  });
  table.add("get_session_snapshot", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    auto session_id = TRY(call.arg<std::string>("sessionId"));
    auto snapshot = TRY(get_session_snapshot(*store, session_id));
    // A session without a row replies null, while a session that has a row but no events replies
    // an object with an empty event list.
    return snapshot ? to_json(*snapshot) : OrderedJson(nullptr);
  });
}

void register_settings_document_commands(command_registry::CommandTable& table) {
  table.add("save_orchestration_user_templates", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    auto templates_json = TRY(call.arg<std::string>("templatesJson"));
    TRY(save_orchestration_user_templates(*store, templates_json));
    return command_registry::reply_null();
  });
  table.add("get_orchestration_user_templates", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    // Reads the document straight from the store by its key. The reply is the stored text as one
    // JSON string, so the page has to parse it itself; null means nothing is stored under that
    // key.
    return text_or_null(TRY(store->local_app_kv_get(kOrchestrationUserTemplatesKey)));
  });
  table.add("save_default_prompt_overrides", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    auto prompts_json = TRY(call.arg<std::string>("promptsJson"));
    TRY(save_default_prompt_overrides(*store, prompts_json));
    return command_registry::reply_null();
  });
  table.add("get_default_prompt_overrides", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(telemetry(call));
    return text_or_null(TRY(store->local_app_kv_get(kDefaultPromptOverridesKey)));
  });
}

void register_login_profile_row_commands(command_registry::CommandTable& table) {
  table.add("list_login_profiles", Mode::sync, [](Call& call) -> Reply {
    // The store is looked up as "db" here, not as "telemetry" through the helper above. The type
    // is the same, but the name is part of the lookup, so the two are not interchangeable.
    auto store = TRY(call.state<TelemetryDb>("db"));
    return json_list(TRY(store->list_login_profiles()));
  });
  table.add("list_active_login_profile_runs", Mode::sync, [](Call& call) -> Reply {
    auto store = TRY(call.state<TelemetryDb>("db"));
    return json_list(TRY(store->list_active_login_profile_runs()));
  });
}

}  // namespace

// The command names differ across the three groups, so a new command needs a name that none of
// them uses.
void register_settings_commands(command_registry::CommandTable& table) {
  register_session_commands(table);
  register_settings_document_commands(table);
  register_login_profile_row_commands(table);
}

}  // namespace db
