/*
 * Registers the commands for logs and diagnostics: a greeting, appending the page's log lines,
 * finding and reading the logs, and exporting a performance capture. The handlers hold no state of
 * their own; they pass the app or its log context to the logging code and turn the result into
 * JSON.
 */
#include "commands/glue.h"

#include <string>
#include <string_view>

#include "diagnostics/greeting.h"
#include "diagnostics/log_readers.h"
#include "diagnostics/perf_capture.h"
#include "log/logging.h"

namespace page_commands {

void register_diagnostics_commands(command_registry::CommandTable& table) {
  // The handler has no TRY and so no error to return, which is what never_fails declares. Adding a
  // step that can fail means dropping that mark.
  table.add(command("greet", Mode::sync).arg<std::string>("name").returns<std::string>().never_fails(),
            [](Call&, std::string name) -> Reply {
              return OrderedJson(logging::greeting(name));
            });
  table.add(command("append_frontend_logs", Mode::sync).arg<std::vector<std::string>>("lines").returns<void>(),
            [](Call& call, std::vector<std::string> lines) -> Reply {
              // The lines are handed over as one batch, so the page can collect several and send
              // them in a single call.
              TRY(logging::append_frontend_logs(call.app().log_context(), lines));
              return command_registry::reply_null();
            });
  table.add(command("get_log_paths", Mode::sync).returns<logging::LogPaths>(),
            [](Call& call) -> Reply { return to_json(TRY(logging::get_log_paths(call.app()))); });
  table.add(command("get_diagnostics_logs", Mode::sync)
                .arg<std::optional<uint64_t>>("max_lines_per_log")
                .returns<logging::DiagnosticsLogBundle>(),
            [](Call& call, std::optional<uint64_t> max_lines) -> Reply {
              // The limit stays optional on its way in: an omitted value reaches the reader as
              // absent, not as 0, and the reader chooses what applies.
              return to_json(TRY(logging::get_diagnostics_logs(call.app(), max_lines)));
            });
  table.add(command("export_perf_capture_bundle", Mode::sync)
                .arg<logging::PerfCaptureExportRequest>("request")
                .returns<logging::PerfCaptureExportResult>(),
            [](Call& call, logging::PerfCaptureExportRequest request) -> Reply {
              // The request is decoded into its record before the handler runs, so only the export
              // itself can fail here.
              return to_json(TRY(logging::export_perf_capture_bundle(call.app(), request)));
            });
}

}  // namespace page_commands
