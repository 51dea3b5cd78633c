// The command glue lives apart from the export so that the export links without the registry.
#include "app/perf_capture.h"

namespace logging {

void register_perf_capture_commands(command_registry::CommandTable& table) {
  table.add("export_perf_capture_bundle", command_registry::Mode::sync, [](command_registry::Call& call) -> command_registry::Reply {
    auto request = TRY(call.arg<PerfCaptureExportRequest>("request"));
    return to_json(TRY(export_perf_capture_bundle(call.app(), request)));
  });
}

}  // namespace logging
