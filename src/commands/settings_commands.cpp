/*
 * Registers the commands for session telemetry and for two settings documents, the orchestration
 * templates and the default prompt overrides. The handlers share one path: telemetry() fetches the
 * store, a read or write callback runs a db function on the transaction it is given, and the
 * result becomes the reply. A missing store or a failed transaction ends the handler through TRY
 * with that error. Optional values that are absent reach the page as JSON null.
 */
#include "commands/glue.h"

#include "db/settings/settings.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"

namespace page_commands {

namespace {

// The store as the session and settings commands name their parameter.
Result<std::shared_ptr<db::Store>> telemetry(Call& call) { return call.state<db::Store>("telemetry"); }

// Keeps absent and empty text apart: no value gives null, while an empty string is still sent as a
// string. The getters below rely on this to tell "nothing stored" from "stored as empty".
Reply text_or_null(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Sessions are named by the session_id the page sends, and these handlers pass it on without
// checking that it exists; what an unknown id does is settled by the db functions.
void register_session_commands(command_registry::CommandTable& table) {
  table.add(command("create_session_db", Mode::sync).arg<std::string>("session_id").returns<std::string>(),
            [](Call& call, std::string session_id) -> Reply {
              auto store = TRY(telemetry(call));
              // The returned value is dropped, but TRY still matters: without it a failed write
              // would go on to reply with a path as if the session were there.
              TRY(store->write([&](db::Tx& tx) { return db::telemetry::ensure_session(tx, session_id); }));
              // The path is the store's own and does not depend on session_id, so two different
              // sessions in the same store get the same reply.
              return OrderedJson(store->path_text());
            });
  table.add(command("record_tool_call", Mode::sync)
                .arg<std::string>("session_id")
                .arg<std::string>("name")
                .arg<std::optional<std::string>>("parameters")
                .arg<std::optional<std::string>>("result")
                .arg<std::optional<std::string>>("error")
                .arg<int64_t>("started_at")
                .arg<int64_t>("completed_at")
                .returns<int64_t>(),
            [](Call& call, std::string session_id, std::string name, std::optional<std::string> parameters, std::optional<std::string> result, std::optional<std::string> error, int64_t started_at, int64_t completed_at) -> Reply {
              auto store = TRY(telemetry(call));
              // Two TRY-relevant layers meet here: the callback returns the db function's result
              // to write(), and write() hands back the number that becomes the int64_t reply. The
              // optional fields go through as they are, so an omitted error stays distinct from an
              // empty one.
              return OrderedJson(TRY(store->write([&](db::Tx& tx) {
                return db::telemetry::record_tool_call(tx, session_id, name, parameters, result, error, started_at,
                                                       completed_at);
              })));
            });
  table.add(command("kv_set", Mode::sync)
                .arg<std::string>("session_id")
                .arg<std::string>("key")
                .arg<std::string>("value")
                .returns<void>(),
            [](Call& call, std::string session_id, std::string key, std::string value) -> Reply {
              auto store = TRY(telemetry(call));
              // The key is looked up together with the session id, so the same pair has to be
              // given to kv_get to read the value back.
              TRY(store->write([&](db::Tx& tx) { return db::telemetry::kv_set(tx, session_id, key, value); }));
              return command_registry::reply_null();
            });
  table.add(command("kv_get", Mode::sync)
                .arg<std::string>("session_id")
                .arg<std::string>("key")
                .returns<std::optional<std::string>>(),
            [](Call& call, std::string session_id, std::string key) -> Reply {
              auto store = TRY(telemetry(call));
              // A read transaction is enough here, and a failed read is an error while a key
              // without a value is a null reply.
              return text_or_null(
                  TRY(store->read([&](db::ReadTx& tx) { return db::telemetry::kv_get(tx, session_id, key); })));
            });
  table.add(command("add_message", Mode::sync)
                .arg<std::string>("session_id")
                .arg<std::string>("role")
                .arg<std::string>("content")
                .arg<std::optional<std::string>>("metadata")
                .returns<int64_t>(),
            [](Call& call, std::string session_id, std::string role, std::string content, std::optional<std::string> metadata) -> Reply {
              auto store = TRY(telemetry(call));
              // The reply is the int64_t that add_message returns from inside the write.
              return OrderedJson(TRY(store->write(
                  [&](db::Tx& tx) { return db::telemetry::add_message(tx, session_id, role, content, metadata); })));
            });
  table.add(
      command("update_session_status", Mode::sync)
          .arg<std::string>("session_id")
          .arg<std::string>("status")
          .returns<void>(),
      [](Call& call, std::string session_id, std::string status) -> Reply {
        auto store = TRY(telemetry(call));
        // The status is free text at this level; no list of permitted values is applied before the
        // write.
        TRY(store->write([&](db::Tx& tx) { return db::telemetry::update_session_status(tx, session_id, status); }));
        return command_registry::reply_null();
      });
  table.add(command("get_session_snapshot", Mode::sync)
                .arg<std::string>("session_id")
                .returns<std::optional<db::TelemetrySessionSnapshot>>(),
            [](Call& call, std::string session_id) -> Reply {
              auto store = TRY(telemetry(call));
              // The whole snapshot is gathered within one read callback, so its parts come from
              // the same ReadTx.
              auto snapshot =
                  TRY(store->read([&](db::ReadTx& tx) { return db::telemetry::get_session_snapshot(tx, session_id); }));
              // A session without a snapshot gives null, not an error, which matches the optional
              // return type declared above.
              return snapshot ? to_json(*snapshot) : OrderedJson(nullptr);
            });
}

// The two documents follow the same pattern: saving goes through a function of its own for that
// document, while reading is a plain lookup by a fixed key. The getter's key has to stay the one
// its save function writes to.
void register_settings_document_commands(command_registry::CommandTable& table) {
  table.add(
      command("save_orchestration_user_templates", Mode::sync).arg<std::string>("templates_json").returns<void>(),
      [](Call& call, std::string templates_json) -> Reply {
        auto store = TRY(telemetry(call));
        // The document arrives as JSON text and is handed on unparsed; an error from the save
        // function reaches the page instead of the null reply.
        TRY(store->write(
            [&](db::Tx& tx) { return db::settings::save_orchestration_user_templates(tx, templates_json); }));
        return command_registry::reply_null();
      });
  table.add(command("get_orchestration_user_templates", Mode::sync).returns<std::optional<std::string>>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              // The stored text is returned as a JSON string, not as a nested object, so the page
              // has to parse it itself. Before a first save there may be no value, and the reply
              // is then null.
              return text_or_null(TRY(store->read([](db::ReadTx& tx) {
                return db::settings::local_app_kv_get(tx, db::settings::kOrchestrationUserTemplatesKey);
              })));
            });
  table.add(
      command("save_default_prompt_overrides", Mode::sync).arg<std::string>("prompts_json").returns<void>(),
      [](Call& call, std::string prompts_json) -> Reply {
        auto store = TRY(telemetry(call));
        TRY(store->write([&](db::Tx& tx) { return db::settings::save_default_prompt_overrides(tx, prompts_json); }));
        return command_registry::reply_null();
      });
  table.add(command("get_default_prompt_overrides", Mode::sync).returns<std::optional<std::string>>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              // This differs from the templates getter just in its key, so a page that never saved
              // overrides can receive null here too.
              return text_or_null(TRY(store->read([](db::ReadTx& tx) {
                return db::settings::local_app_kv_get(tx, db::settings::kDefaultPromptOverridesKey);
              })));
            });
}

}  // namespace

// The one entry point outside this anonymous namespace; both groups go into the same table.
void register_settings_commands(command_registry::CommandTable& table) {
  register_session_commands(table);
  register_settings_document_commands(table);
}

}  // namespace page_commands
