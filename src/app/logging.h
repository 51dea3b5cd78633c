// The log directory and the only writer of its files ("backend.log", "frontend.log",
// "live-checks.log", the "metric-kit" and "perf-captures" folders).
//
// Back-end lines are "[{unix ms}] {text}". Every append holds one process-wide lock; an entry over
// 65,536 bytes is cut with " [truncated from {} bytes]"; a file that would pass 8 MiB is rotated
// into two numbered siblings first.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace logging {

// Where the logs are, as the front end sees them. JSON keys stay snake_case.
struct LogPaths {
  std::string log_dir;
  std::string frontend_log;
  std::string backend_log;
};
common::OrderedJson to_json(const LogPaths& paths);

inline constexpr size_t kLineCap = 65536;
inline constexpr size_t kFileCap = 8388608;

// Resolves the directory: $QUILLBAY_LOG_DIR, the development folder, else "logs" in the data dir.
Result<std::filesystem::path> resolve_log_dir(const app::AppHandle& app);
// The resolved directory (resolved and created on first use, then fixed for the process).
Result<std::filesystem::path> log_dir(const app::AppHandle& app);
// Resolves the directory and writes "[BOOT] Logging initialized".
Result<LogPaths> init_logging(const app::AppHandle& app);

Result<std::filesystem::path> backend_log_path(const app::AppHandle& app);
Result<std::filesystem::path> frontend_log_path(const app::AppHandle& app);
Result<std::filesystem::path> metric_kit_log_path(const app::AppHandle& app);

// Appends entries as lines, with the caps and rotation above.
Status append_lines(const std::filesystem::path& path, const std::vector<std::string>& entries);
Status remove_file_if_present(const std::filesystem::path& path);

// Appends one back-end line (time-prefixed) to "backend.log".
Status append_backend_line(const app::AppHandle& app, std::string_view text);
// The same, for code without an application handle: fails while the directory is not yet
// resolved, creating nothing.
Status append_backend_line_without_app(std::string_view text);
Status append_frontend_logs(const app::AppHandle& app, const std::vector<std::string>& lines);
// Appends a capture block to "live-checks.log"; returns that file's path.
Result<std::filesystem::path> append_live_check_capture(const app::AppHandle& app, std::string_view label,
                                                        std::string_view stdout_text, std::string_view stderr_text);

// The usual way back-end code writes a trace line: prints text to standard error and appends it to
// "backend.log" when the log directory is known. Never fails.
void backend_log(std::string_view text);

}  // namespace logging
