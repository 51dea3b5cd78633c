/*
 * Makes a greeting and the log operations callable by name through the command table. Each handler
 * reads its arguments from the call, returns early through TRY when a step fails, and wraps the
 * outcome as a JSON reply.
 */
#include "app/log_commands.h"

#include "app/log_readers.h"
#include "app/logging.h"

namespace logging {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

std::string greeting(std::string_view name) {
  return "Hello, " + std::string(name) + "! You've been greeted from the Quillbay back end!";
}

void register_log_commands(command_registry::CommandTable& table) {
  table.add("greet", Mode::sync, [](Call& call) -> Reply {
    auto name = TRY(call.arg<std::string>("name"));
    return OrderedJson(greeting(name));
  });
  table.add("append_frontend_logs", Mode::sync, [](Call& call) -> Reply {
    auto lines = TRY(call.arg<std::vector<std::string>>("lines"));
    // The append comes before the reply, so a failed write reaches the caller as an error instead
    // of null.
    TRY(append_frontend_logs(call.app(), lines));
    return command_registry::reply_null();
  });
  table.add("get_log_paths", Mode::sync, [](Call& call) -> Reply { return to_json(TRY(get_log_paths(call.app()))); });
  table.add("get_diagnostics_logs", Mode::sync, [](Call& call) -> Reply {
    auto max_lines = TRY(call.optional_arg<uint64_t>("maxLinesPerLog"));
    return to_json(TRY(get_diagnostics_logs(call.app(), max_lines)));
  });
}

}  // namespace logging
