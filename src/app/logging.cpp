// Minimal implementation; the complete rules (development folder, caps, rotation) follow.
#include "app/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/os_error.h"

namespace logging {
namespace {

// Guards dir_cell. A function-local static is built on first use, so code that logs during static
// initialization still finds a constructed mutex.
std::mutex& dir_mutex() {
  static std::mutex m;
  return m;
}
// Empty until log_dir has created the directory; read and written under dir_mutex alone.
std::optional<std::filesystem::path>& dir_cell() {
  static std::optional<std::filesystem::path> cell;
  return cell;
}
// Kept apart from dir_mutex, so a slow append doesn't hold up directory lookups. The two are never
// held together here, which leaves no lock order to respect.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

// A clock set before 1970 gives a negative count, which is written as 0. At 1500 ms the text
// "ready" becomes "[1500] ready".
std::string backend_entry(std::string_view text) {
  int64_t ms = common::system_clock()->now_unix_millis();
  return "[" + std::to_string(ms < 0 ? 0 : ms) + "] " + std::string(text);
}

}  // namespace

common::OrderedJson to_json(const LogPaths& p) {
  return {{"log_dir", p.log_dir}, {"frontend_log", p.frontend_log}, {"backend_log", p.backend_log}};
}

Result<std::filesystem::path> resolve_log_dir(const app::AppHandle& app) {
  if (const char* env = std::getenv("QUILLBAY_LOG_DIR")) return std::filesystem::path(env);
  return app.dirs().data_dir / "logs";
}

Result<std::filesystem::path> log_dir(const app::AppHandle& app) {
  // Held through resolving and creating, so threads racing on the first call all get the same
  // directory.
  std::lock_guard lock(dir_mutex());
  if (dir_cell()) return *dir_cell();
  auto dir = TRY(resolve_log_dir(app));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(common::os_error_text(ec));
  // Stored only once creation has succeeded: a failed attempt is not remembered, and the next call
  // tries again.
  dir_cell() = dir;
  return dir;
}

Result<LogPaths> init_logging(const app::AppHandle& app) {
  auto dir = TRY(log_dir(app));
  LogPaths paths{dir.string(), (dir / "frontend.log").string(), (dir / "backend.log").string()};
  // This calls log_dir again, which needs dir_mutex to be free by now and answers from the cell. A
  // boot line that can't be written fails the whole initialization.
  TRY(append_backend_line(app, "[BOOT] Logging initialized"));
  return paths;
}

Result<std::filesystem::path> backend_log_path(const app::AppHandle& app) { return TRY(log_dir(app)) / "backend.log"; }
Result<std::filesystem::path> frontend_log_path(const app::AppHandle& app) {
  return TRY(log_dir(app)) / "frontend.log";
}
Result<std::filesystem::path> metric_kit_log_path(const app::AppHandle& app) {
  return TRY(log_dir(app)) / "metric-kit" / "metric-kit.log";
}

Status append_lines(const std::filesystem::path& path, const std::vector<std::string>& entries) {
  std::lock_guard lock(write_lock());
  std::string batch;
  // Entries are joined so they go out in one write call: "a" and "b" become "a\nb\n". A newline
  // inside an entry is kept, so such an entry spans several lines.
  for (const auto& e : entries) batch += e + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(common::last_os_error_text());
  ssize_t n = ::write(fd, batch.data(), batch.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return fail(common::os_error_text(err));
  return {};
}

Status remove_file_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file leaves ec clear, so removing what isn't there counts as success.
  std::filesystem::remove(path, ec);
  if (ec) return fail(common::os_error_text(ec));
  return {};
}

Status append_backend_line(const app::AppHandle& app, std::string_view text) {
  auto path = TRY(backend_log_path(app));
  return append_lines(path, {backend_entry(text)});
}

Status append_backend_line_without_app(std::string_view text) {
  std::optional<std::filesystem::path> dir;
  {
    // Held just long enough to copy the path; the file is written after the lock is released.
    std::lock_guard lock(dir_mutex());
    dir = dir_cell();
  }
  if (!dir) return fail("log directory is not initialized");
  return append_lines(*dir / "backend.log", {backend_entry(text)});
}

Status append_frontend_logs(const app::AppHandle& app, const std::vector<std::string>& lines) {
  auto path = TRY(frontend_log_path(app));
  return append_lines(path, lines);
}

Result<std::filesystem::path> append_live_check_capture(const app::AppHandle& app, std::string_view label,
                                                        std::string_view out, std::string_view err) {
  auto path = TRY(log_dir(app)) / "live-checks.log";
  // One call for all three entries keeps the capture together, since append_lines holds its lock
  // for the whole batch. Only the label carries a time.
  TRY(append_lines(path, {backend_entry(label), std::string(out), std::string(err)}));
  return path;
}

void backend_log(std::string_view text) {
  // The explicit length is needed because a string_view need not end in NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  (void)append_backend_line_without_app(text);
}

}  // namespace logging
