#include "commands/glue.h"

#include <optional>
#include <string>

#include "sync/auth_callback.h"
#include "sync/auth_callback_server.h"
#include "sync/cloud_session.h"

namespace page_commands {

namespace {

// The session text is declared as text but read as its raw value: a value of another type is
// described by its type alone, since it may be the session itself sent in the wrong shape (the
// usual reader text would quote it).
constexpr command_registry::TypeSpec kSessionText = [] {
  auto spec = command_registry::type_of<std::string>();
  spec.tag = command_registry::type_tag<common::Json>();
  return spec;
}();

Result<std::string> session_text(const Call& call, const common::Json& value) {
  if (!value.is_string())
    return fail(call.invalid_args("sessionJson", "invalid type: " + json_read::type_name(value) + ", expected a string"));
  return value.get<std::string>();
}

}  // namespace

void register_auth_callback_commands(command_registry::CommandTable& table) {
  table.add(command("ensure_auth_callback_server_started", Mode::async).returns<std::string>(),
            [](Call& call) -> Reply { return OrderedJson(TRY(auth_callback::ensure_auth_callback_server_started(call.app()))); });
  table.add(command("get_auth_callback_base_url", Mode::sync).returns<std::string>().never_fails(),
            [](Call&) -> Reply { return OrderedJson(auth_callback::auth_callback_server_base_url()); });
  table.add(command("save_quillbay_cloud_session", Mode::async)
                .arg<common::Json>("session_json", kSessionText)
                .returns<void>(),
            [](Call& call, common::Json session_json) -> Reply {
              TRY(auth_callback::save_quillbay_cloud_session(call.app(), TRY(session_text(call, session_json))));
              return command_registry::reply_null();
            });
  table.add(command("read_quillbay_cloud_session", Mode::async).returns<std::optional<std::string>>(),
            [](Call& call) -> Reply { return common::or_null(TRY(auth_callback::read_quillbay_cloud_session(call.app()))); });
  table.add(command("clear_quillbay_cloud_session", Mode::async).returns<void>(), [](Call& call) -> Reply {
    TRY(auth_callback::clear_quillbay_cloud_session(call.app()));
    return command_registry::reply_null();
  });
}

}  // namespace page_commands
