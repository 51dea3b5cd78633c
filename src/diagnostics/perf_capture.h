// Performance-capture bundles: the page hands over one capture (session, window, performance
// events, send-flow report) and the back end writes it as six files into
// "perf-captures/{session id}" in the log directory, together with the lines of "frontend.log" and
// "backend.log" stamped inside the capture window. Nothing reads a bundle back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace logging {

// The capture session. All keys are required strings ("id", "label", "startedAt").
struct PerfCaptureExportSession {
  std::string id;          // names the bundle folder
  std::string label;
  std::string started_at;  // compared as text with the front-end log's stamps
};
constexpr auto describe(json_read::Tag<PerfCaptureExportSession>) {
  using json_fields::field;
  using R = PerfCaptureExportSession;
  return json_fields::record<R>({.name = "PerfCaptureExportSession", .module_path = "logging", .missing_last = true},
                                field<"id">(&R::id), field<"label">(&R::label), field<"started_at">(&R::started_at));
}

// The command's one argument "request". Keys are required and camelCase only; each record is also
// accepted as an array of its values in declared order. A missing key is named after every present
// one was read.
struct PerfCaptureExportRequest {
  PerfCaptureExportSession session;
  std::string stopped_at;
  int64_t started_at_ms = 0;
  int64_t stopped_at_ms = 0;
  std::vector<common::Json> perf_events;
  common::Json send_flow_report;  // any JSON value, null included
};
constexpr auto describe(json_read::Tag<PerfCaptureExportRequest>) {
  using json_fields::field;
  using R = PerfCaptureExportRequest;
  return json_fields::record<R>({.name = "PerfCaptureExportRequest", .module_path = "logging", .missing_last = true},
                                field<"session">(&R::session), field<"stopped_at">(&R::stopped_at),
                                field<"started_at_ms">(&R::started_at_ms), field<"stopped_at_ms">(&R::stopped_at_ms),
                                field<"perf_events">(&R::perf_events), field<"send_flow_report">(&R::send_flow_report));
}

// The reply: the bundle folder and the six files as written ("exportDir", "files").
struct PerfCaptureExportResult {
  std::string export_dir;
  std::vector<std::string> files;
};
constexpr auto describe(json_read::Tag<PerfCaptureExportResult>) {
  using json_fields::field;
  using R = PerfCaptureExportResult;
  return json_fields::record<R>({.name = "PerfCaptureExportResult", .module_path = "logging"},
                                field<"export_dir">(&R::export_dir), field<"files">(&R::files));
}
using json_fields::writer::to_json;

// The bundle folder's name must be one plain path component: letters, digits, ".", "-" and "_",
// neither "." nor "..". Anything else would put files outside the bundle's own folder.
Status check_capture_id(std::string_view id);

// Writes "capture.json", "perf-events.json", "send-flow-summary.json", "validator-findings.json",
// "frontend.log" and "backend.log" (in that order, each replacing an earlier file of that name)
// after building all six in memory. A failure names its step and path ("Could not create the
// folder {path}: …", "Could not write {file}: …"); files written before a failure stay. An id that check_capture_id refuses writes nothing.
Result<PerfCaptureExportResult> export_perf_capture_bundle(const app::AppHandle& app,
                                                           const PerfCaptureExportRequest& request);

}  // namespace logging
