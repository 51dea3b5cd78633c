/*
 * Takes diagnostic payloads from an installed feeder and stores each as a JSON file, with a
 * summary line in a log. start keeps the logging context and then registers the callback with the
 * feeder; each payload then goes through handle_metric_kit_payload to the persist function. The
 * feeder must be installed before start, or the registration reports that no source is available.
 * Two process-wide cells, each with its own mutex, hold the registration and the context.
 */
#include "diagnostics/metric_kit.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "diagnostics/log_readers.h"
#include "log/logging.h"
#include "common/file_io.h"
#include "common/json.h"
#include "common/utf8.h"

namespace logging {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Distinguishes files stored in the same millisecond; only uniqueness matters.
constinit std::atomic<uint64_t> METRIC_KIT_FILE_COUNTER{0};

}  // namespace

// Writes the payload file first and the log line second, so a logged path names a file that was
// written.
Result<PersistedDiagnosticPayload> persist_metric_kit_diagnostic_payload(const LogContext& context,
                                                                         std::string_view text) {
  const int64_t now = context.clock ? context.clock->now_unix_millis() : common::system_clock()->now_unix_millis();
  // A negative clock value becomes 0, as the cast would turn it into a huge number.
  const uint64_t received_ms = now < 0 ? 0 : static_cast<uint64_t>(now);

  PersistedDiagnosticPayload stored;
  stored.payload_bytes = text.size();
  auto parsed = common::parse_json(text);
  if (parsed) {
    // The counts must be taken before the document is built, because the parsed value is moved
    // into it.
    stored.hang_diagnostics = count_diagnostic_entries(*parsed, "hangDiagnostics");
    stored.crash_diagnostics = count_diagnostic_entries(*parsed, "crashDiagnostics");
    stored.cpu_exception_diagnostics = count_diagnostic_entries(*parsed, "cpuExceptionDiagnostics");
    stored.disk_write_exception_diagnostics = count_diagnostic_entries(*parsed, "diskWriteExceptionDiagnostics");
  }

  const fs::path folder = TRY(log_dir(context)) / "metric-kit";
  TRY(common::create_folders(folder));

  // The counter starts at 0 in each process, so the time in the name keeps runs apart. The first
  // payload at 1700000000000 becomes "diagnostic-1700000000000-0.json"; list_diagnostic_files
  // looks for this prefix and extension.
  const uint64_t counter = METRIC_KIT_FILE_COUNTER.fetch_add(1, std::memory_order_relaxed);
  const fs::path file =
      folder / ("diagnostic-" + std::to_string(received_ms) + "-" + std::to_string(counter) + ".json");
  // The decoded text is for the log and the result; the file itself is written under its native
  // path.
  stored.path = common::utf8::decode_lossy(file.native());

  // Text that is not valid JSON is still kept, as a plain string under "payload".
  Json document = {
      {"payload", parsed ? std::move(*parsed) : Json(std::string(text))},
      {"receivedAtMs", received_ms},
      {"summary",
       {{"cpuExceptionDiagnosticsCount", stored.cpu_exception_diagnostics},
        {"crashDiagnosticsCount", stored.crash_diagnostics},
        {"diskWriteExceptionDiagnosticsCount", stored.disk_write_exception_diagnostics},
        {"hangDiagnosticsCount", stored.hang_diagnostics},
        {"payloadBytes", stored.payload_bytes}}},
  };
  if (Status written = common::write_file_atomically(file, common::to_pretty(document)); !written)
    return fail(common::path_failure("write", file, written.error()));

  // The leading "[millis]" is the stamp that read_log_slice parses when it selects lines by
  // number.
  std::string line = "[" + std::to_string(received_ms) + "] [METRICKIT] event=diagnostic_payload_received path=" +
                     stored.path + " payloadBytes=" + std::to_string(stored.payload_bytes) +
                     " hangDiagnostics=" + std::to_string(stored.hang_diagnostics) +
                     " crashDiagnostics=" + std::to_string(stored.crash_diagnostics) +
                     " cpuExceptionDiagnostics=" + std::to_string(stored.cpu_exception_diagnostics) +
                     " diskWriteExceptionDiagnostics=" + std::to_string(stored.disk_write_exception_diagnostics);
  const fs::path log = TRY(metric_kit_log_path(context));
  // A failed append fails the call, but the payload file already written stays in place.
  if (Status appended = append_lines(log, {std::move(line)}); !appended)
    return fail(common::path_failure("write the log", log, appended.error()));
  return stored;
}

}  // namespace logging

namespace metric_kit::platform {

namespace {

// The registration with the payload source: at most once per process, like the system's once-token.
struct Bridge {
  // Guards both feeder and started.
  std::mutex mutex;
  Feeder feeder;
  bool started = false;
};

Bridge& bridge() {
  static Bridge* instance = new Bridge;  // lives as long as the process: the feeder may outlive main
  return *instance;
}

// APP_HANDLE: what the first start's handle says about logging (its data directory and clock),
// never replaced. Only that is kept, so the process-wide cell holds no application alive.
struct AppHandleCell {
  std::mutex mutex;
  std::optional<logging::LogContext> handle;
};

AppHandleCell& app_handle_cell() {
  static AppHandleCell* cell = new AppHandleCell;
  return *cell;
}

// Returns a copy, so the lock is not held while a payload is being stored.
std::optional<logging::LogContext> stored_app_handle() {
  auto& cell = app_handle_cell();
  std::lock_guard lock(cell.mutex);
  return cell.handle;
}

}  // namespace

// Takes effect only before the first successful start; a feeder installed later is stored but not
// called.
void install_feeder(Feeder feeder) {
  auto& b = bridge();
  std::lock_guard lock(b.mutex);
  b.feeder = std::move(feeder);
}

// Returns 1 when the registration exists and 0 when the callback or the feeder is missing. A
// repeated call also returns 1, but its callback is ignored.
int32_t quillbay_metric_kit_start(PayloadCallback callback) {
  if (!callback) return 0;
  auto& b = bridge();
  std::lock_guard lock(b.mutex);
  if (b.started) return 1;
  if (!b.feeder) return 0;  // no source of payloads on this system
  b.started = true;
  // Runs with the bridge's mutex held, so a feeder must not call install_feeder or start from
  // here. It may deliver a payload at once, since the payload handler locks only the other cell.
  b.feeder(callback);
  return 1;
}

void start(const app::AppHandle& app) {
  {
    // The context is stored before the registration, so a payload delivered during it finds one.
    // The inner block releases this lock first, because the handler takes the same one.
    auto& cell = app_handle_cell();
    std::lock_guard lock(cell.mutex);
    if (!cell.handle) cell.handle = app.log_context();
  }
  if (quillbay_metric_kit_start(&handle_metric_kit_payload) == 1)
    logging::backend_log("[METRICKIT] event=subscriber_started");
  else
    logging::backend_log("[METRICKIT] event=subscriber_skipped reason=unavailable_or_callback_missing");
}

// Returns nothing to the feeder, so every outcome, failures included, is reported in the backend
// log.
void handle_metric_kit_payload(const char* text) {
  if (!text) {
    logging::backend_log("[METRICKIT] event=payload_ignored reason=null_payload");
    return;
  }
  // Makes an own copy with invalid bytes replaced, so the rest works on valid UTF-8 and not on the
  // feeder's pointer.
  const std::string payload = common::utf8::decode_lossy(text);
  auto app = stored_app_handle();
  if (!app) {
    logging::backend_log("[METRICKIT] event=payload_ignored reason=app_handle_unavailable");
    return;
  }
  auto stored = logging::persist_metric_kit_diagnostic_payload(*app, payload);
  if (stored)
    logging::backend_log("[METRICKIT] event=diagnostic_payload_persisted path=" + stored->path +
                         " hangDiagnostics=" + std::to_string(stored->hang_diagnostics) +
                         " crashDiagnostics=" + std::to_string(stored->crash_diagnostics));
  else
    logging::backend_log("[METRICKIT] event=diagnostic_payload_persist_failed error=" + stored.error());
}

}  // namespace metric_kit::platform
