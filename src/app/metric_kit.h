// Diagnostic payloads from the platform's diagnostics service. On Linux no system service delivers
// them; a feeder can be installed (tests install one) and delivers through the same entry point
// the platform bridge would call. Without a feeder the subscriber never starts.
#pragma once

#include "app/app_handle.h"

namespace metric_kit::platform {

// Starts the subscriber when a feeder is installed; writes "[METRICKIT] event=subscriber_started"
// or "[METRICKIT] event=subscriber_skipped reason=unavailable_or_callback_missing".
void start(const app::AppHandle& app);

// The delivery callback: one payload as NUL-terminated UTF-8 text (null is ignored).
void handle_metric_kit_payload(const char* text);

}  // namespace metric_kit::platform
