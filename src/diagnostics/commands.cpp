/*
 * Connects the page's diagnostics commands to the logging functions that do the work. Each entry
 * pairs a signature with a handler that reads its arguments, calls one function and turns the
 * result into a reply. A failure inside a handler leaves through TRY as the command's failure. The
 * handlers keep no state of their own and reach the logs through the call's application handle.
 */
#include "diagnostics/commands.h"

#include "diagnostics/log_readers.h"
#include "diagnostics/perf_capture.h"
#include "log/logging.h"

namespace logging {

std::string greeting(std::string_view name) {
  return "Hello, " + std::string(name) + "! You've been greeted from the Quillbay back end!";
}

}  // namespace logging

namespace diagnostics {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;
using command_registry::Signature;

// An argument's name and type stand both in the signature and in the handler, and the two must be
// changed together.
void register_diagnostics_commands(command_registry::CommandTable& table) {
  table.add(Signature("greet", Mode::sync).arg<std::string>("name").returns<std::string>().never_fails(),
            [](Call& call) -> Reply {
              auto name = TRY(call.arg<std::string>("name"));
              return OrderedJson(logging::greeting(name));
            });
  table.add(Signature("append_frontend_logs", Mode::sync).arg<std::vector<std::string>>("lines").returns<void>(),
            [](Call& call) -> Reply {
              auto lines = TRY(call.arg<std::vector<std::string>>("lines"));
              TRY(logging::append_frontend_logs(call.app().log_context(), lines));
              // The signature returns void, so success is answered with null.
              return command_registry::reply_null();
            });
  table.add(Signature("get_log_paths", Mode::sync).returns<logging::LogPaths>(),
            [](Call& call) -> Reply { return to_json(TRY(logging::get_log_paths(call.app()))); });
  table.add(Signature("get_diagnostics_logs", Mode::sync)
                .arg<std::optional<uint64_t>>("max_lines_per_log")
                .returns<logging::DiagnosticsLogBundle>(),
            [](Call& call) -> Reply {
              // A missing count is passed on as missing, and get_diagnostics_logs then uses 200.
              // Given counts are clamped there: 5 becomes 20 and 1000 becomes 400.
              auto max_lines = TRY(call.optional_arg<uint64_t>("max_lines_per_log"));
              return to_json(TRY(logging::get_diagnostics_logs(call.app(), max_lines)));
            });
  table.add(Signature("export_perf_capture_bundle", Mode::sync)
                .arg<logging::PerfCaptureExportRequest>("request")
                .returns<logging::PerfCaptureExportResult>(),
            [](Call& call) -> Reply {
              auto request = TRY(call.arg<logging::PerfCaptureExportRequest>("request"));
              return to_json(TRY(logging::export_perf_capture_bundle(call.app(), request)));
            });
}

}  // namespace diagnostics
