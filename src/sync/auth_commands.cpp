/*
 * Registers the commands for the callback address and the saved cloud session. Each handler calls
 * one function of this folder and turns its result into a reply, with TRY passing a failure on as
 * the command's error. The address lookup is registered as sync; starting the server and the
 * session commands are async.
 */
#include "sync/auth_commands.h"

#include "sync/auth_callback.h"
#include "sync/auth_callback_server.h"
#include "sync/cloud_session.h"

namespace auth_callback {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

namespace {

// The session text. A value of another type is described by its type alone: it may be the
// session itself, sent in the wrong shape.
Result<std::string> session_text_arg(const Call& call) {
  constexpr std::string_view key = "sessionJson";
  // Taking the argument as plain JSON keeps the type check here, where the message can be limited
  // to the type's name.
  const auto value = TRY(call.arg<common::Json>(key));
  if (!value.is_string())
    return fail(call.invalid_args(key, "invalid type: " + json_read::type_name(value) + ", expected a string"));
  return value.get<std::string>();
}

}  // namespace

void register_auth_callback_commands(command_registry::CommandTable& table) {
  table.add("ensure_auth_callback_server_started", Mode::async,
            [](Call& call) -> Reply { return OrderedJson(TRY(ensure_auth_callback_server_started(call.app()))); });
  // Gives the configured address whether or not a server runs. With port 0 the command above
  // answers the port actually bound instead.
  table.add("get_auth_callback_base_url", Mode::sync,
            [](Call&) -> Reply { return OrderedJson(auth_callback_base_url()); });
  table.add("save_quillbay_cloud_session", Mode::async, [](Call& call) -> Reply {
    // The argument is checked first, so a value of the wrong type never reaches the save.
    TRY(save_quillbay_cloud_session(call.app(), TRY(session_text_arg(call))));
    return command_registry::reply_null();
  });
  table.add("read_quillbay_cloud_session", Mode::async, [](Call& call) -> Reply {
    return common::or_null(TRY(read_quillbay_cloud_session(call.app())));
  });
  table.add("clear_quillbay_cloud_session", Mode::async, [](Call& call) -> Reply {
    TRY(clear_quillbay_cloud_session(call.app()));
    return command_registry::reply_null();
  });
}

}  // namespace auth_callback
