// Diagnostic payloads (hang, crash, CPU-exception and disk-write-exception reports) stored as JSON
// files in the "metric-kit" folder of the log directory, each with a line in "metric-kit.log".
//
// On Linux no system service delivers such payloads. An integration (or a test) can install a
// feeder that stands in for the system's metric manager: it receives the delivery callback once,
// when the subscriber starts, and hands over each payload's text through it, exactly as a platform
// bridge would. Without a feeder the subscriber never starts and nothing is ever stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "log/logging.h"

namespace metric_kit::platform {

// Takes one payload as NUL-terminated UTF-8 text, valid only during the call; may be null.
using PayloadCallback = void (*)(const char* text);
// Starts delivering payloads through the callback (synchronously or from its own thread). Like the
// platform bridge it stands in for, it skips payloads that have no text and delivers one at a time.
using Feeder = std::function<void(PayloadCallback deliver)>;

// Installs the payload source the subscriber registers with. Only the first start uses it.
void install_feeder(Feeder feeder);

// The bridge's start: 0 when the callback is null or no feeder is installed; otherwise registers
// once per process (the feeder gets the first call's callback) and returns 1, also on later calls.
int32_t quillbay_metric_kit_start(PayloadCallback callback);

// Called once by the set-up after logging is initialised: keeps the first handle's log context
// (APP_HANDLE), starts the bridge with handle_metric_kit_payload and writes "[METRICKIT] event=subscriber_started" or
// "[METRICKIT] event=subscriber_skipped reason=unavailable_or_callback_missing".
void start(const app::AppHandle& app);

// The delivery callback: copies the text (invalid UTF-8 replaced with U+FFFD), stores it with
// logging::persist_metric_kit_diagnostic_payload and writes the outcome to the back-end log. A null
// text or a call before start only logs that the payload was ignored. Never retries.
void handle_metric_kit_payload(const char* text);

}  // namespace metric_kit::platform

namespace logging {

// What storing one payload produced.
struct PersistedDiagnosticPayload {
  std::string path;  // the stored file, invalid UTF-8 shown as U+FFFD
  uint64_t payload_bytes = 0;
  uint64_t hang_diagnostics = 0;
  uint64_t crash_diagnostics = 0;
  uint64_t cpu_exception_diagnostics = 0;
  uint64_t disk_write_exception_diagnostics = 0;
};

// Writes "metric-kit/diagnostic-{receive ms}-{counter}.json" (pretty JSON, sorted keys: "payload",
// "receivedAtMs", "summary") and appends its line to "metric-kit.log". Text that is not JSON is
// stored as a JSON string with zero counts. The counter (METRIC_KIT_FILE_COUNTER) starts at 0 in
// each process and keeps names distinct within it. A failure names its step and path ("Could not
// create the folder {path}: …", "Could not write {file}: …", "Could not write the log {path}: …");
// a failure of the log line leaves the stored file in place.
Result<PersistedDiagnosticPayload> persist_metric_kit_diagnostic_payload(const LogContext& context,
                                                                         std::string_view text);

}  // namespace logging
