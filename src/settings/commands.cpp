/*
 * Connects the page's commands to the database functions for session telemetry and settings
 * documents. Each handler takes the same path: it fetches the managed store, decodes its arguments
 * if it has any, runs one read or write on the store and turns the result into JSON. TRY leaves
 * the handler at the first failure, so a missing store or a bad argument ends the call before the
 * database is touched. The handlers keep no state between calls. The names and types in a
 * Signature are repeated in its handler, so the two must change together.
 */
#include "settings/commands.h"

#include "db/settings/settings.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"

namespace settings {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;
using command_registry::Signature;

namespace {

// The store as the session and settings commands name their parameter.
Result<std::shared_ptr<db::Store>> telemetry(Call& call) { return call.state<db::Store>("telemetry"); }

// Only an absent value becomes null; a stored empty text stays an empty string, so the page can
// tell the two apart.
Reply text_or_null(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

void register_session_commands(command_registry::CommandTable& table) {
  table.add(Signature("create_session_db", Mode::sync).arg<std::string>("session_id").returns<std::string>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              auto session_id = TRY(call.arg<std::string>("session_id"));
              // The session is ensured before the reply is built, so a failed write returns its
              // error and no path.
              TRY(store->write([&](db::Tx& tx) { return db::telemetry::ensure_session(tx, session_id); }));
              // The path is that of the shared store and does not depend on session_id: two
              // sessions receive the same text.
              return OrderedJson(store->path_text());
            });
  // The two times are passed on as given; their order is not compared here. The reply is the
  // number that the database function returns from the write.
  table.add(Signature("record_tool_call", Mode::sync)
                .arg<std::string>("session_id")
                .arg<std::string>("name")
                .arg<std::optional<std::string>>("parameters")
                .arg<std::optional<std::string>>("result")
                .arg<std::optional<std::string>>("error")
                .arg<int64_t>("started_at")
                .arg<int64_t>("completed_at")
                .returns<int64_t>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              auto session_id = TRY(call.arg<std::string>("session_id"));
              auto name = TRY(call.arg<std::string>("name"));
              // These three may be left out of the call; they then travel on as empty optionals,
              // unlike the arguments read with arg.
              auto parameters = TRY(call.optional_arg<std::string>("parameters"));
              auto result = TRY(call.optional_arg<std::string>("result"));
              auto error = TRY(call.optional_arg<std::string>("error"));
              auto started_at = TRY(call.arg<int64_t>("started_at"));
              auto completed_at = TRY(call.arg<int64_t>("completed_at"));
              return OrderedJson(TRY(store->write([&](db::Tx& tx) {
                return db::telemetry::record_tool_call(tx, session_id, name, parameters, result, error, started_at,
                                                       completed_at);
              })));
            });
  // Values are addressed by session and key together, and kv_get must be given the same pair to
  // find them.
  table.add(Signature("kv_set", Mode::sync)
                .arg<std::string>("session_id")
                .arg<std::string>("key")
                .arg<std::string>("value")
                .returns<void>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              auto session_id = TRY(call.arg<std::string>("session_id"));
              auto key = TRY(call.arg<std::string>("key"));
              auto value = TRY(call.arg<std::string>("value"));
              // The write yields nothing to send back, but TRY still passes its failure to the
              // page.
              TRY(store->write([&](db::Tx& tx) { return db::telemetry::kv_set(tx, session_id, key, value); }));
              // A command declared with returns<void> answers with JSON null, as the other
              // commands of that kind here do.
              return command_registry::reply_null();
            });
  table.add(Signature("kv_get", Mode::sync)
                .arg<std::string>("session_id")
                .arg<std::string>("key")
                .returns<std::optional<std::string>>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              auto session_id = TRY(call.arg<std::string>("session_id"));
              auto key = TRY(call.arg<std::string>("key"));
              // A key with no value is a successful reply of null, while a failed read leaves
              // through TRY as an error.
              return text_or_null(
                  TRY(store->read([&](db::ReadTx& tx) { return db::telemetry::kv_get(tx, session_id, key); })));
            });
  // Replies with the number that the database function returns for the message; metadata is
  // optional and is forwarded as text without being parsed here.
  table.add(Signature("add_message", Mode::sync)
                .arg<std::string>("session_id")
                .arg<std::string>("role")
                .arg<std::string>("content")
                .arg<std::optional<std::string>>("metadata")
                .returns<int64_t>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              auto session_id = TRY(call.arg<std::string>("session_id"));
              auto role = TRY(call.arg<std::string>("role"));
              auto content = TRY(call.arg<std::string>("content"));
              auto metadata = TRY(call.optional_arg<std::string>("metadata"));
              return OrderedJson(TRY(store->write(
                  [&](db::Tx& tx) { return db::telemetry::add_message(tx, session_id, role, content, metadata); })));
            });
  table.add(
      Signature("update_session_status", Mode::sync)
          .arg<std::string>("session_id")
          .arg<std::string>("status")
          .returns<void>(),
      [](Call& call) -> Reply {
        auto store = TRY(telemetry(call));
        auto session_id = TRY(call.arg<std::string>("session_id"));
        auto status = TRY(call.arg<std::string>("status"));
        // The status text is forwarded unchanged; no list of permitted values is consulted at this
        // level.
        TRY(store->write([&](db::Tx& tx) { return db::telemetry::update_session_status(tx, session_id, status); }));
        return command_registry::reply_null();
      });
  table.add(Signature("get_session_snapshot", Mode::sync)
                .arg<std::string>("session_id")
                .returns<std::optional<db::TelemetrySessionSnapshot>>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              auto session_id = TRY(call.arg<std::string>("session_id"));
              auto snapshot =
                  TRY(store->read([&](db::ReadTx& tx) { return db::telemetry::get_session_snapshot(tx, session_id); }));
              // A session without a snapshot gives null and not an error, which matches the
              // optional type in the signature.
              return snapshot ? to_json(*snapshot) : OrderedJson(nullptr);
            });
}

// Each document crosses this layer as one JSON text: the handlers neither parse nor reformat it,
// so a check on its content would have to come from the database functions.
void register_settings_document_commands(command_registry::CommandTable& table) {
  table.add(
      Signature("save_orchestration_user_templates", Mode::sync).arg<std::string>("templates_json").returns<void>(),
      [](Call& call) -> Reply {
        auto store = TRY(telemetry(call));
        auto templates_json = TRY(call.arg<std::string>("templates_json"));
        // Saving goes through a function made for this document, while reading below uses the
        // general key lookup.
        TRY(store->write(
            [&](db::Tx& tx) { return db::settings::save_orchestration_user_templates(tx, templates_json); }));
        return command_registry::reply_null();
      });
  table.add(Signature("get_orchestration_user_templates", Mode::sync).returns<std::optional<std::string>>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              // The lookup depends on the key constant alone, so it must stay the key under which
              // the save function writes. Before anything is stored the page receives null.
              return text_or_null(TRY(store->read([](db::ReadTx& tx) {
                return db::settings::local_app_kv_get(tx, db::settings::kOrchestrationUserTemplatesKey);
              })));
            });
  table.add(
      Signature("save_default_prompt_overrides", Mode::sync).arg<std::string>("prompts_json").returns<void>(),
      [](Call& call) -> Reply {
        auto store = TRY(telemetry(call));
        auto prompts_json = TRY(call.arg<std::string>("prompts_json"));
        // Works like the templates' save: the whole text is handed over in one write, with no
        // merging of single prompts here.
        TRY(store->write([&](db::Tx& tx) { return db::settings::save_default_prompt_overrides(tx, prompts_json); }));
        return command_registry::reply_null();
      });
  table.add(Signature("get_default_prompt_overrides", Mode::sync).returns<std::optional<std::string>>(),
            [](Call& call) -> Reply {
              auto store = TRY(telemetry(call));
              // Takes no session id, since these overrides belong to the application and not to
              // one session.
              return text_or_null(TRY(store->read([](db::ReadTx& tx) {
                return db::settings::local_app_kv_get(tx, db::settings::kDefaultPromptOverridesKey);
              })));
            });
}

}  // namespace

// The only function here reachable from outside; a new command has to be added to one of the two
// helpers, or to a further one called from this place, to end up in the table.
void register_settings_commands(command_registry::CommandTable& table) {
  register_session_commands(table);
  register_settings_document_commands(table);
}

}  // namespace settings
