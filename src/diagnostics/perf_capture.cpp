/*
 * Turns one capture request into a folder of six files and replies with their paths. Control runs
 * one way: the session id is checked, the folders are made, all contents are built as strings, and
 * only then are the files written in turn. The first step that fails ends the export with its
 * error, so a failed log lookup can leave the new folder without new files.
 */
#include "diagnostics/perf_capture.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "diagnostics/log_readers.h"
#include "log/logging.h"
#include "common/file_io.h"
#include "common/utf8.h"

namespace logging {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Replaces invalid UTF-8, so the result is for JSON and the reply only; file operations keep the
// original path.
std::string path_text(const fs::path& path) { return common::utf8::decode_lossy(path.native()); }

// Explicit ASCII ranges keep the answer independent of the locale and refuse every byte of a
// non-ASCII letter.
bool is_capture_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

Status check_capture_id(std::string_view id) {
  bool plain = !id.empty() && id != "." && id != "..";
  // One bad character settles it: for "a/b" the slash makes plain false, and the "b" after it
  // cannot make it true again.
  for (char c : id) plain = plain && is_capture_id_char(c);
  if (!plain)
    return fail("invalid capture id `" + common::utf8::decode_lossy(id) +
                "`: it must be one folder name made of letters, digits, \".\", \"-\" and \"_\" (not \".\" or \"..\")");
  return {};
}

Result<PerfCaptureExportResult> export_perf_capture_bundle(const app::AppHandle& app,
                                                           const PerfCaptureExportRequest& request) {
  // The id becomes a folder name: refuse anything that could leave "perf-captures" before touching
  // the disk.
  TRY(check_capture_id(request.session.id));
  const fs::path captures = TRY(log_dir(app.log_context())) / "perf-captures";
  TRY(common::create_folders(captures));
  const fs::path bundle = captures / request.session.id;
  TRY(common::create_folders(bundle));

  const Json perf_events = Json(request.perf_events);
  // Points into the request, so nothing is copied. It stays null when the report is not an object
  // or lacks the key, and an empty array is written instead; a "findings" value of null is written
  // as null.
  const Json* findings = nullptr;
  if (request.send_flow_report.is_object()) {
    auto it = request.send_flow_report.find("findings");
    if (it != request.send_flow_report.end()) findings = &*it;
  }
  Json capture = {
      {"session",
       {{"id", request.session.id}, {"label", request.session.label}, {"startedAt", request.session.started_at}}},
      {"stoppedAt", request.stopped_at},
      {"startedAtMs", request.started_at_ms},
      {"stoppedAtMs", request.stopped_at_ms},
      {"perfEventCount", static_cast<uint64_t>(request.perf_events.size())},
      {"frontendLog", path_text(TRY(frontend_log_path(app.log_context())))},
      {"backendLog", path_text(TRY(backend_log_path(app.log_context())))},
  };

  // The whole bundle is built before the first file is written.
  const std::array<std::pair<std::string_view, std::string>, 6> contents = {{
      {"capture.json", common::to_pretty(capture)},
      {"perf-events.json", common::to_pretty(perf_events)},
      {"send-flow-summary.json", common::to_pretty(request.send_flow_report)},
      {"validator-findings.json", common::to_pretty(findings ? *findings : Json::array())},
      {"frontend.log", read_log_slice(TRY(frontend_log_path(app.log_context())), request.session.started_at, request.stopped_at, 0,
                                      0, /*text_stamps=*/true)},
      {"backend.log", read_log_slice(TRY(backend_log_path(app.log_context())), {}, {}, request.started_at_ms,
                                     request.stopped_at_ms, /*text_stamps=*/false)},
  }};

  PerfCaptureExportResult result;
  result.export_dir = path_text(bundle);
  for (const auto& [name, content] : contents) {
    const fs::path file = bundle / name;
    if (Status written = common::write_file_atomically(file, content); !written)
      return fail(common::path_failure("write", file, written.error()));
    // Added only after its write succeeded, so the list follows the write order; a later failure
    // returns the error without this list.
    result.files.push_back(path_text(file));
  }
  return result;
}

}  // namespace logging
