/*
 * Starting only logs that the subscriber was skipped, and a delivered payload is dropped unread.
 */
#include "app/metric_kit.h"

#include "app/logging.h"

namespace metric_kit::platform {

void start(const app::AppHandle&) {
  logging::backend_log("[METRICKIT] event=subscriber_skipped reason=unavailable_or_callback_missing");
}

void handle_metric_kit_payload(const char*) {}

}  // namespace metric_kit::platform
