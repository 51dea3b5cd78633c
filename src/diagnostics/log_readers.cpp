#include "diagnostics/log_readers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace logging {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnavailablePrefix = "log_unavailable: ";

// The most bytes read from the end of one log: more than a log holds before it is rotated. A log
// file is read only as a regular file of its own name (a link to a device would never end).
constexpr size_t kMaxLogReadBytes = 16u << 20;
constexpr size_t kLogReadChunk = 64u << 10;

// The end of the file as UTF-8 text: enough whole lines to hold the last max_lines (all lines when
// none), within kMaxLogReadBytes; a line cut by the bound is dropped. Or the reason it cannot be
// read.
Result<std::string> read_text_tail(const fs::path& path, std::optional<size_t> max_lines) {
  common::RegularFile file = TRY(common::RegularFile::open(path));
  const uint64_t size = file.size();
  const uint64_t floor = size > kMaxLogReadBytes ? size - kMaxLogReadBytes : 0;
  // Read backwards chunk by chunk until one line more than wanted is in (the first may be cut).
  std::string text;
  uint64_t start = size;
  size_t line_breaks = 0;
  while (start > floor) {
    const uint64_t chunk_start = std::max<uint64_t>(floor, start > kLogReadChunk ? start - kLogReadChunk : 0);
    std::string chunk(static_cast<size_t>(start - chunk_start), '\0');
    size_t filled = 0;
    while (filled < chunk.size()) {
      ssize_t n = ::pread(file.fd(), chunk.data() + filled, chunk.size() - filled,
                          static_cast<off_t>(chunk_start + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(common::last_os_error_text());
      if (n == 0) break;  // the file shrank: read what is there
      filled += static_cast<size_t>(n);
    }
    chunk.resize(filled);
    const bool at_end = text.empty();
    text.insert(0, chunk);
    start = chunk_start;
    line_breaks += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    if (at_end && !chunk.empty() && chunk.back() == '\n') --line_breaks;  // the last line's own end
    if (max_lines && line_breaks > *max_lines) break;
  }
  if (start > 0) {
    size_t first_break = text.find('\n');
    text.erase(0, first_break == std::string::npos ? text.size() : first_break + 1);
  }
  if (!common::utf8::is_valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

std::string join_lines(const std::vector<std::string_view>& lines, size_t first = 0) {
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// A stamp in millisecond mode: an optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> parse_millis_stamp(std::string_view stamp) {
  std::string_view digits = stamp;
  if (stamp.starts_with('+')) {
    stamp.remove_prefix(1);  // from_chars takes no plus sign
    digits = stamp;
  } else if (stamp.starts_with('-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), value);
  if (ec != std::errc() || end != stamp.data() + stamp.size()) return std::nullopt;
  return value;
}

struct DiagnosticFile {
  std::string path;
  std::optional<fs::file_time_type> modified;
};

bool is_diagnostic_payload_name(const fs::path& name) {
  return common::utf8::decode_lossy(name.native()).starts_with("diagnostic-") && name.extension() == ".json";
}

// The newest stored payload files, newest first; files without a readable time come last.
Result<std::vector<std::string>> list_diagnostic_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>();
  if (ec) return fail(common::path_failure("list the folder", folder, common::os_error_text(ec)));
  std::vector<DiagnosticFile> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!is_diagnostic_payload_name(entry.path().filename())) continue;
    std::error_code time_error;
    auto modified = entry.last_write_time(time_error);
    files.push_back({common::utf8::decode_lossy(entry.path().native()),
                     time_error ? std::nullopt : std::optional<fs::file_time_type>(modified)});
  }
  std::stable_sort(files.begin(), files.end(), [](const DiagnosticFile& a, const DiagnosticFile& b) {
    return a.modified && (!b.modified || *a.modified > *b.modified);
  });
  std::vector<std::string> newest;
  for (size_t i = 0; i < files.size() && i < kMaxListedDiagnosticFiles; ++i) newest.push_back(std::move(files[i].path));
  return newest;
}

}  // namespace

Result<LogPaths> get_log_paths(const app::AppHandle& app) { return log_paths_in(TRY(log_dir(app.log_context()))); }

Result<DiagnosticsLogBundle> get_diagnostics_logs(const app::AppHandle& app, std::optional<uint64_t> requested_lines) {
  DiagnosticsLogBundle bundle;
  bundle.log_paths = TRY(get_log_paths(app));
  uint64_t lines = std::clamp(requested_lines.value_or(kDefaultLinesPerLog), kMinLinesPerLog, kMaxLinesPerLog);
  bundle.max_lines_per_log = lines;
  bundle.frontend_excerpt = tail_log(TRY(frontend_log_path(app.log_context())), lines);
  bundle.backend_excerpt = tail_log(TRY(backend_log_path(app.log_context())), lines);
  bundle.metric_kit_excerpt = tail_log(TRY(metric_kit_log_path(app.log_context())), lines);
  bundle.metric_kit_diagnostic_files = TRY(list_diagnostic_files(TRY(log_dir(app.log_context())) / "metric-kit"));
  return bundle;
}

std::string tail_log(const fs::path& path, size_t max_lines) {
  auto text = read_text_tail(path, max_lines);
  if (!text) return std::string(kUnavailablePrefix) + text.error();
  std::vector<std::string_view> lines = split_lines(*text);
  return join_lines(lines, lines.size() > max_lines ? lines.size() - max_lines : 0);
}

std::string read_log_slice(const fs::path& path, std::string_view start_text, std::string_view stop_text,
                           int64_t start_millis, int64_t stop_millis, bool text_stamps) {
  auto text = read_text_tail(path, std::nullopt);
  if (!text) return std::string(kUnavailablePrefix) + text.error();
  std::vector<std::string_view> kept;
  for (std::string_view line : split_lines(*text)) {
    size_t close = line.find(']');
    if (!line.starts_with('[') || close == std::string_view::npos) continue;
    std::string_view stamp = line.substr(1, close - 1);
    if (text_stamps) {
      if (start_text <= stamp && stamp <= stop_text) kept.push_back(line);
    } else if (auto millis = parse_millis_stamp(stamp); millis && start_millis <= *millis && *millis <= stop_millis) {
      kept.push_back(line);
    }
  }
  return join_lines(kept);
}

uint64_t count_diagnostic_entries(const common::Json& value, std::string_view key) {
  uint64_t count = 0;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == key && member.is_array()) count += member.size();
      count += count_diagnostic_entries(member, key);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) count += count_diagnostic_entries(element, key);
  }
  return count;
}

}  // namespace logging
