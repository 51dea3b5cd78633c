// Readers of the log files for the page and for diagnostics: the tail of a log, the lines of a
// log inside a time window, the diagnostics bundle and the counter of stored diagnostic reports.
// Readers take no lock: a line being appended at that moment may show up cut short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "log/logging.h"
#include "common/json.h"
#include "common/result.h"

namespace logging {

// What the page's diagnostics view shows; camelCase keys in this order.
struct DiagnosticsLogBundle {
  LogPaths log_paths;
  std::string frontend_excerpt;
  std::string backend_excerpt;
  std::string metric_kit_excerpt;
  std::vector<std::string> metric_kit_diagnostic_files;  // newest first, at most 10
  uint64_t max_lines_per_log = 0;
};
constexpr auto describe(json_read::Tag<DiagnosticsLogBundle>) {
  using json_fields::field;
  using R = DiagnosticsLogBundle;
  return json_fields::record<R>({.name = "DiagnosticsLogBundle", .module_path = "logging"},
                                field<"log_paths">(&R::log_paths), field<"frontend_excerpt">(&R::frontend_excerpt),
                                field<"backend_excerpt">(&R::backend_excerpt),
                                field<"metric_kit_excerpt">(&R::metric_kit_excerpt),
                                field<"metric_kit_diagnostic_files">(&R::metric_kit_diagnostic_files),
                                field<"max_lines_per_log">(&R::max_lines_per_log));
}

inline constexpr uint64_t kDefaultLinesPerLog = 200;
inline constexpr uint64_t kMinLinesPerLog = 20;
inline constexpr uint64_t kMaxLinesPerLog = 400;
inline constexpr size_t kMaxListedDiagnosticFiles = 10;

// The log locations; resolves (and creates) the log directory on first use, writes nothing.
Result<LogPaths> get_log_paths(const app::AppHandle& app);

// The last lines of each log (requested count clamped to 20..400, 200 when absent) and the newest
// stored diagnostic payload files ("diagnostic-*.json" in "metric-kit"). Fails only when the log
// directory cannot be resolved or "metric-kit" exists but cannot be listed ("Could not list the
// folder {path}: {OS text}").
Result<DiagnosticsLogBundle> get_diagnostics_logs(const app::AppHandle& app, std::optional<uint64_t> requested_lines);

// The last max_lines lines of a log joined with "\n" ("\r\n" endings read as "\n"), or
// "log_unavailable: {error}" when the file cannot be read as UTF-8 text. The file is read from its
// end, only as far as those lines need (at most 16 MiB), and only as a regular file of its own name
// (a symbolic link is not followed). Never fails.
std::string tail_log(const std::filesystem::path& path, size_t max_lines);

// The lines of a log whose leading "[stamp]" lies within the bounds (both inclusive), joined with
// "\n". With text_stamps the stamp is compared byte-wise with start_text..stop_text; otherwise it
// must be a signed 64-bit decimal ("+5" counts as 5) within start_millis..stop_millis. Reads only
// the current file, never its rotated siblings, as tail_log reads it (its last 16 MiB at most).
// Never fails ("log_unavailable: {error}").
std::string read_log_slice(const std::filesystem::path& path, std::string_view start_text, std::string_view stop_text,
                           int64_t start_millis, int64_t stop_millis, bool text_stamps);

// Counts the entries of arrays stored under key at any depth of value (arrays under the key inside
// such arrays too); arrays under other names only pass on the counts of their elements.
uint64_t count_diagnostic_entries(const common::Json& value, std::string_view key);

}  // namespace logging
