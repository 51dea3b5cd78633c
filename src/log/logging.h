// The log directory and the only writer of its files ("backend.log", "frontend.log",
// "live-checks.log", the "metric-kit" and "perf-captures" folders).
//
// Back-end lines are "[{unix ms}] {text}". Every append holds one process-wide lock (WRITE_LOCK);
// an entry over 65,536 bytes is cut on a character boundary and ends with
// " [truncated from {} bytes]"; one append writes at most 8 MiB (the newest entries win); a file
// that would pass 8 MiB is first rotated into two numbered siblings ("backend.log.1",
// "backend.log.2"), and a file or sibling already past 8 MiB is deleted. Failures are the bare
// system error text ("Permission denied (os error 13)"); the appenders print nothing.
//
// Each append opens its file, reads the sizes of the file and its siblings from disk, rotates when
// needed, writes and closes; nothing is kept from one append to the next. Other processes may write
// the same logs: each append holds an advisory lock (flock) on the file from its size checks to the
// end of its write, and writes only to the file the path names while that lock is held. A log
// path that names anything but a regular file (a FIFO, socket or device) is refused, and never
// blocks the append.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "common/text_lines.h"

namespace logging {

// What the log writers need of the application: its data directory (the last place the log
// directory can be) and the clock that stamps back-end lines.
struct LogContext {
  std::filesystem::path data_dir;
  std::shared_ptr<const common::Clock> clock;  // null: the system clock
};

// Where the logs are, as the front end sees them. JSON keys stay snake_case. Path bytes that are
// not valid UTF-8 are shown as U+FFFD.
struct LogPaths {
  std::string log_dir;
  std::string frontend_log;
  std::string backend_log;
};
constexpr auto describe(json_read::Tag<LogPaths>) {
  using json_fields::field;
  using R = LogPaths;
  return json_fields::record<R>({.name = "LogPaths", .module_path = "logging", .keys = json_fields::Keys::as_declared},
                                field<"log_dir">(&R::log_dir), field<"frontend_log">(&R::frontend_log),
                                field<"backend_log">(&R::backend_log));
}
using json_fields::writer::to_json;
// The LogPaths of a log directory.
LogPaths log_paths_in(const std::filesystem::path& dir);

inline constexpr size_t kLineCap = 65536;
inline constexpr size_t kFileCap = 8388608;  // also the cap of one append's batch

// The development checkout: started from its back-end source folder or from its root folder, the
// logs go to "runtime-logs" at the checkout's root.
inline constexpr std::string_view kBackendSourceFolderName = "src";
inline constexpr std::string_view kDevelopmentRootFolderName = "quillbay";
inline constexpr std::string_view kDevelopmentLogFolderName = "runtime-logs";
// Names the siblings of a log path without a usable file name.
inline constexpr std::string_view kFallbackLogFileName = "quillbay.log";

inline constexpr std::string_view kWriteLockPoisoned = "log write lock poisoned";
inline constexpr std::string_view kNotInitialized = "logging has not been initialized";

// Resolves the directory, first rule that applies: $QUILLBAY_LOG_DIR (unchanged, even when empty,
// unless it is not valid UTF-8); "runtime-logs" beside a working directory named "src"; in a
// working directory named "quillbay"; else "logs" in the application data directory.
Result<std::filesystem::path> resolve_log_dir(const LogContext& context);
// The process's log directory (LOG_DIR): resolved and created on first success, then fixed for the
// life of the process. A failure leaves it unresolved so that the next call tries again.
Result<std::filesystem::path> log_dir(const LogContext& context);
// Resolves the directory and appends "[BOOT] Logging initialized" to "backend.log".
Result<LogPaths> init_logging(const LogContext& context);

Result<std::filesystem::path> backend_log_path(const LogContext& context);
Result<std::filesystem::path> frontend_log_path(const LogContext& context);
// "metric-kit/metric-kit.log" in the log directory; creates nothing beyond the directory itself.
Result<std::filesystem::path> metric_kit_log_path(const LogContext& context);

// The sibling paths of a log file: generation 1 ("{name}.1") and 2 ("{name}.2").
std::filesystem::path sibling_path(const std::filesystem::path& path, int generation);
// An entry within kLineCap bytes: longer ones are cut on a character boundary and get the suffix.
std::string cap_entry(std::string_view entry);

using common::split_lines;

// Appends entries as lines under WRITE_LOCK, with the caps and rotation above. An empty list still
// checks sizes and creates a missing file. An entry is always one line: a line feed, carriage
// return or other control character in it (tabs aside; C1 controls such as NEL, and the line and
// paragraph separators U+2028 and U+2029, included) is written escaped ("\n", "\r", "\u{1b}",
// "\u{85}", "\u{2028}"), so text from outside can never add a line that looks like the
// application's own.
std::string escape_control_characters(std::string_view entry);
Status append_lines(const std::filesystem::path& path, const std::vector<std::string>& entries);
// Deletes a file; a file that is not there counts as deleted.
Status remove_file_if_present(const std::filesystem::path& path);

// Appends "[{ms}] {text}" to "backend.log", the time from the application's clock (0 before the
// epoch). Resolves the directory on first use.
Status append_backend_line(const LogContext& context, std::string_view text);
// The same for code without an application handle, with the system clock: fails with
// "logging has not been initialized" while the directory is unresolved, creating nothing.
Status append_backend_line_without_app(std::string_view text);
// Appends the page's lines to "frontend.log", each one line (control characters escaped as
// append_lines does); an empty list touches nothing.
Status append_frontend_logs(const LogContext& context, const std::vector<std::string>& lines);
// Appends a capture block to "live-checks.log": "[{ms}] ===== {label} =====", then for each
// non-blank stream "--- stdout ---" / "--- stderr ---" and its lines. Returns that file's path.
Result<std::filesystem::path> append_live_check_capture(const LogContext& context, std::string_view label,
                                                        std::string_view stdout_text, std::string_view stderr_text);

// The usual way back-end code writes a trace line: appends it to "backend.log" when the log
// directory is known (ignoring failures), then prints the text as one line on standard error.
void backend_log(std::string_view text);

namespace testing {
// Marks WRITE_LOCK as poisoned, as a holder that failed mid-append would. Process-wide and
// permanent: only for tests that run in a process of their own.
void poison_write_lock();
}  // namespace testing

}  // namespace logging
