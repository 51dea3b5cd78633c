#include "log/logging.h"
#include "log/backend_log_lines.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/poison_mutex.h"
#include "common/utf8.h"

namespace logging {
namespace fs = std::filesystem;

namespace {

// A log file's path with its two siblings' paths.
struct LogFileNames {
  fs::path file, first, second;
  explicit LogFileNames(fs::path path)
      : file(std::move(path)), first(sibling_path(file, 1)), second(sibling_path(file, 2)) {}
};

// The log directory, filled once by the first successful resolution. The path is never freed, so
// readers need no lock once it is set; initialisers serialise on the mutex.
struct LogDirCell {
  std::mutex init_mutex;
  std::atomic<const fs::path*> dir{nullptr};
  std::atomic<const LogFileNames*> backend_log{nullptr};  // dir / "backend.log", stored before dir
};
constinit LogDirCell LOG_DIR;

// Held by every append from its size check to the end of its write.
constinit common::PoisonMutex<std::monostate> WRITE_LOCK;

const fs::path* resolved_log_dir() { return LOG_DIR.dir.load(std::memory_order_acquire); }
// "backend.log" in the resolved directory; null while the directory is unresolved.
const LogFileNames* resolved_backend_log() {
  if (!resolved_log_dir()) return nullptr;
  return LOG_DIR.backend_log.load(std::memory_order_acquire);
}

// Room is left for the line feed that the entry is written with.
std::string time_prefixed(int64_t unix_millis, std::string_view text) {
  const std::string millis = std::to_string(unix_millis < 0 ? 0 : unix_millis);
  std::string entry;
  entry.reserve(millis.size() + text.size() + 4);
  entry += '[';
  entry += millis;
  entry += "] ";
  entry.append(text);
  return entry;
}

int64_t now_millis(const LogContext& context) {
  return context.clock ? context.clock->now_unix_millis() : common::system_clock()->now_unix_millis();
}

std::string path_text(const fs::path& path) { return common::utf8::decode_lossy(path.native()); }

// The size of a file; nullopt when it does not exist; the system error text when it cannot be read.
Result<std::optional<uint64_t>> size_on_disk(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
  if (errno == ENOENT) return std::optional<uint64_t>();
  return fail(common::last_os_error_text());
}

Status rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(common::last_os_error_text());
  return {};
}

// Writes every buffer, resuming after short writes.
Status write_all(int fd, std::span<iovec> buffers) {
  size_t next = 0;
  while (next < buffers.size()) {
    int count = static_cast<int>(std::min<size_t>(buffers.size() - next, IOV_MAX));
    // A single buffer (nearly every back-end line) skips the kernel's copy of the vector.
    ssize_t written = count == 1 ? ::write(fd, buffers[next].iov_base, buffers[next].iov_len)
                                 : ::writev(fd, &buffers[next], count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(common::last_os_error_text());
    }
    auto left = static_cast<size_t>(written);
    while (next < buffers.size() && left >= buffers[next].iov_len) left -= buffers[next++].iov_len;
    if (left > 0) {
      buffers[next].iov_base = static_cast<char*>(buffers[next].iov_base) + left;
      buffers[next].iov_len -= left;
    }
  }
  return {};
}

// The newest entries that fit in one batch, in list order, and their size with line feeds.
struct Batch {
  std::vector<std::string_view> entries;
  uint64_t bytes = 0;
};

Batch select_batch(const std::vector<std::string_view>& capped) {
  std::vector<bool> taken(capped.size(), false);
  Batch batch;
  size_t count = 0;
  for (size_t i = capped.size(); i-- > 0;) {
    uint64_t cost = capped[i].size() + 1;
    if (batch.bytes + cost > kFileCap) continue;
    taken[i] = true;
    batch.bytes += cost;
    ++count;
  }
  batch.entries.reserve(count);
  for (size_t i = 0; i < capped.size(); ++i)
    if (taken[i]) batch.entries.push_back(capped[i]);
  return batch;
}

std::string not_a_regular_file(const fs::path& path) {
  return path_text(path) + " is not a regular file; logs are appended to regular files only";
}

// An open log file, closed when the append ends (which releases its advisory lock).
struct OpenLogFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  OpenLogFile() = default;
  OpenLogFile(const OpenLogFile&) = delete;
  OpenLogFile& operator=(const OpenLogFile&) = delete;
  ~OpenLogFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the log file for appending, creating it when missing. Never blocks in open() (a FIFO put in
// the log's place would otherwise hold the caller until something reads it) and refuses anything
// but a regular file.
Status open_log_file(const fs::path& path, OpenLogFile& file) {
  // Logs hold prompts and agent output: readable by their owner only.
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
  if (file.fd < 0) {
    const int error = errno;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return fail(not_a_regular_file(path));
    return fail(common::os_error_text(error));
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return fail(common::last_os_error_text());
  if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(path));
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return {};
}

// The size of the open file when path still names it; nullopt when another writer renamed or
// deleted it meanwhile (the path then names another file or none).
Result<std::optional<uint64_t>> size_if_still_named(const fs::path& path, const OpenLogFile& file) {
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return fail(common::last_os_error_text());
  }
  if (named.st_dev != file.device || named.st_ino != file.inode) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(named.st_size));
}

// A log path another process keeps replacing while this one waits for its lock: an attempt is one
// open and lock, and each retry follows a rotation or deletion that another writer completed.
constexpr int kLockAttempts = 64;

// Appends the buffers (bytes in all) to the file at path. WRITE_LOCK orders this process's appends;
// other processes may write the same logs, so each append also holds an advisory lock (flock) on
// the file from its size checks through rotation and write. A writer that locked a file which
// another writer then rotated away or deleted sees that the path no longer names it and opens the
// path again, so every rotation and discard is decided, and every line written, on the file the path
// names while its lock is held: no file passes the cap and no line goes into a rotated-out file.
// Nothing is kept from one append to the next.
Status write_locked(const LogFileNames& names, std::span<iovec> buffers, uint64_t bytes) {
  auto guard = WRITE_LOCK.lock();
  if (!guard) return fail(std::string(kWriteLockPoisoned));
  const fs::path& path = names.file;
  const fs::path& first = names.first;
  const fs::path& second = names.second;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    OpenLogFile file;
    TRY(open_log_file(path, file));
    while (::flock(file.fd, LOCK_EX) != 0)
      if (errno != EINTR) return fail(common::last_os_error_text());
    // Oversized siblings go first; a size that cannot be read is ignored.
    for (const fs::path* sibling : {&first, &second}) {
      auto size = size_on_disk(*sibling);
      if (size && *size && **size > kFileCap) TRY(remove_file_if_present(*sibling));
    }
    const std::optional<uint64_t> size = TRY(size_if_still_named(path, file));
    if (!size) continue;  // rotated or deleted by another writer before this one got the lock
    if (*size > kFileCap) {
      TRY(remove_file_if_present(path));  // discarded, not rotated
      continue;
    }
    if (*size + bytes > kFileCap) {
      TRY(remove_file_if_present(second));
      if (::rename(first.c_str(), second.c_str()) != 0 && errno != ENOENT) return fail(common::last_os_error_text());
      TRY(rename_file(path, first));
      continue;  // the next attempt opens (and locks) the new file at path
    }
    return write_all(file.fd, buffers);
  }
  return fail(path_text(path) + " was replaced by other writers " + std::to_string(kLockAttempts) +
              " times while this append waited for it");
}

Status append_batch_locked(const fs::path& path, const Batch& batch) {
  static constexpr char kLineFeed = '\n';
  std::vector<iovec> buffers;
  buffers.reserve(batch.entries.size() * 2);
  for (std::string_view entry : batch.entries) {
    if (!entry.empty()) buffers.push_back({const_cast<char*>(entry.data()), entry.size()});
    buffers.push_back({const_cast<char*>(&kLineFeed), 1});
  }
  return write_locked(LogFileNames(path), buffers, batch.bytes);
}

}  // namespace

LogPaths log_paths_in(const fs::path& dir) {
  return LogPaths{path_text(dir), path_text(dir / "frontend.log"), path_text(dir / "backend.log")};
}

Result<fs::path> resolve_log_dir(const LogContext& context) {
  if (const char* env = std::getenv("QUILLBAY_LOG_DIR"); env && common::utf8::is_valid(env)) return fs::path(env);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    const fs::path name = cwd.filename();
    fs::path parent = cwd.parent_path();
    if (name == kBackendSourceFolderName && !parent.empty() && parent != cwd)
      return parent / kDevelopmentLogFolderName;
    if (name == kDevelopmentRootFolderName) return cwd / kDevelopmentLogFolderName;
  }
  if (context.data_dir.empty()) return fail("the application data directory is unknown");
  return context.data_dir / "logs";
}

Result<fs::path> log_dir(const LogContext& context) {
  if (const fs::path* dir = resolved_log_dir()) return *dir;
  std::lock_guard lock(LOG_DIR.init_mutex);
  if (const fs::path* dir = resolved_log_dir()) return *dir;
  fs::path dir = TRY(resolve_log_dir(context));
  // An empty $QUILLBAY_LOG_DIR means the working directory, which exists. A folder the application
  // creates, and its own default one, are private to the user; a folder chosen through the
  // environment that already exists keeps its mode.
  if (!dir.empty()) {
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    if (!existed || dir == context.data_dir / "logs")
      if (Status made = common::make_private_dir(dir); !made)
        return fail("Could not create the log folder " + path_text(dir) + ": " + made.error());
  }
  LOG_DIR.backend_log.store(new LogFileNames(dir / "backend.log"), std::memory_order_release);
  LOG_DIR.dir.store(new fs::path(dir), std::memory_order_release);
  return dir;
}

Result<LogPaths> init_logging(const LogContext& context) {
  const fs::path dir = TRY(log_dir(context));
  LogPaths paths = log_paths_in(dir);
  // Log files an earlier version left readable by others are narrowed to their owner.
  for (const fs::path& log : {dir / "backend.log", dir / "frontend.log", dir / "live-checks.log",
                              dir / "metric-kit" / "metric-kit.log"})
    for (int generation = 0; generation <= 2; ++generation)
      common::narrow_private_file(generation == 0 ? log : sibling_path(log, generation));
  if (Status written = append_backend_line(context, "[BOOT] Logging initialized"); !written)
    return fail("Could not write the log " + paths.backend_log + ": " + written.error());
  return paths;
}

Result<fs::path> backend_log_path(const LogContext& context) { return TRY(log_dir(context)) / "backend.log"; }
Result<fs::path> frontend_log_path(const LogContext& context) { return TRY(log_dir(context)) / "frontend.log"; }
Result<fs::path> metric_kit_log_path(const LogContext& context) {
  return TRY(log_dir(context)) / "metric-kit" / "metric-kit.log";
}

fs::path sibling_path(const fs::path& path, int generation) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !common::utf8::is_valid(name)) name = kFallbackLogFileName;
  return path.parent_path() / (name + "." + std::to_string(generation));
}

std::string cap_entry(std::string_view entry) {
  if (entry.size() <= kLineCap) return std::string(entry);
  const std::string suffix = " [truncated from " + std::to_string(entry.size()) + " bytes]";
  size_t cut = suffix.size() < kLineCap ? kLineCap - suffix.size() : 0;
  cut = common::utf8::floor_char_boundary(entry, cut);
  std::string capped(entry.substr(0, cut));
  capped += suffix;
  return capped;
}

namespace {

// The length of the escaped character that starts at entry[i], or 0: an ASCII control (tabs
// aside), DEL, a C1 control (U+0080 to U+009F, NEL among them) or a line or paragraph separator
// (U+2028, U+2029), which readers of the file may also take for the end of a line.
size_t escaped_length_at(std::string_view entry, size_t i) {
  const auto byte = [&](size_t at) { return at < entry.size() ? static_cast<unsigned char>(entry[at]) : 0u; };
  const unsigned char first = byte(i);
  if ((first < 0x20 && first != '\t') || first == 0x7f) return 1;
  if (first == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) return 2;
  if (first == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) return 3;
  return 0;
}

bool has_control_character(std::string_view entry) {
  for (size_t i = 0; i < entry.size(); ++i) {
    const auto c = static_cast<unsigned char>(entry[i]);
    // Every escaped character begins with a byte below 0x20, 0x7f, 0xc2 or 0xe2.
    if ((c < 0x20 || c == 0x7f || c == 0xc2 || c == 0xe2) && escaped_length_at(entry, i) != 0) return true;
  }
  return false;
}

}  // namespace

std::string escape_control_characters(std::string_view entry) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(entry.size() + 8);
  for (size_t i = 0; i < entry.size();) {
    const char c = entry[i];
    const size_t length = escaped_length_at(entry, i);
    if (length == 0) {
      out += c;
      ++i;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // The code point in hexadecimal without leading zeros: "\u{1b}", "\u{85}", "\u{2028}".
      uint32_t code = static_cast<unsigned char>(c);
      if (length == 2) code = ((code & 0x1f) << 6) | (static_cast<unsigned char>(entry[i + 1]) & 0x3f);
      if (length == 3)
        code = ((code & 0x0f) << 12) | ((static_cast<unsigned char>(entry[i + 1]) & 0x3f) << 6) |
               (static_cast<unsigned char>(entry[i + 2]) & 0x3f);
      std::string digits;
      do {
        digits.insert(digits.begin(), kHex[code & 0xf]);
        code >>= 4;
      } while (code != 0);
      out += "\\u{" + digits + "}";
    }
    i += length;
  }
  return out;
}

Status append_lines(const fs::path& path, const std::vector<std::string>& entries) {
  try {
    std::deque<std::string> rewritten;  // stable storage for entries escaped or cut
    std::vector<std::string_view> capped;
    capped.reserve(entries.size());
    for (const std::string& entry : entries) {
      std::string_view line = entry;
      if (has_control_character(line)) line = rewritten.emplace_back(escape_control_characters(line));
      if (line.size() > kLineCap) line = rewritten.emplace_back(cap_entry(line));
      capped.push_back(line);
    }
    return append_batch_locked(path, select_batch(capped));
  } catch (const std::exception& e) {
    // Only allocation can throw here; if it did so under the lock, the lock is now poisoned.
    return fail(e.what());
  }
}

namespace {

// One entry appended as append_lines appends it. An entry that needs neither escaping nor cutting
// (nearly every back-end line) goes out with its line feed in one write, without the batch's lists.
Status append_entry(const LogFileNames& names, std::string entry) {
  if (entry.size() > kLineCap || has_control_character(entry)) return append_lines(names.file, {std::move(entry)});
  try {
    entry.push_back('\n');
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  iovec buffer{entry.data(), entry.size()};
  return write_locked(names, std::span<iovec>(&buffer, 1), entry.size());
}

}  // namespace

Status remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(common::last_os_error_text());
  return {};
}

Status append_backend_line(const LogContext& context, std::string_view text) {
  if (const LogFileNames* names = resolved_backend_log())
    return append_entry(*names, time_prefixed(now_millis(context), text));
  fs::path path = TRY(backend_log_path(context));
  return append_entry(LogFileNames(std::move(path)), time_prefixed(now_millis(context), text));
}

Status append_backend_line_without_app(std::string_view text) {
  const LogFileNames* names = resolved_backend_log();
  if (!names) return fail(std::string(kNotInitialized));
  return append_entry(*names, time_prefixed(common::system_clock()->now_unix_millis(), text));
}

Status append_frontend_logs(const LogContext& context, const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  fs::path path = TRY(frontend_log_path(context));
  if (Status written = append_lines(path, lines); !written)
    return fail("Could not write the log " + path_text(path) + ": " + written.error());
  return {};
}

Result<fs::path> append_live_check_capture(const LogContext& context, std::string_view label,
                                          std::string_view stdout_text, std::string_view stderr_text) {
  fs::path path = TRY(log_dir(context)) / "live-checks.log";
  std::vector<std::string> entries;
  entries.push_back(time_prefixed(now_millis(context), "===== " + std::string(label) + " ====="));
  auto add_stream = [&](std::string_view heading, std::string_view text) {
    if (common::utf8::trim(text).empty()) return;
    entries.emplace_back(heading);
    for (std::string_view line : split_lines(text)) entries.emplace_back(line);
  };
  add_stream("--- stdout ---", stdout_text);
  add_stream("--- stderr ---", stderr_text);
  TRY(append_lines(path, entries));
  return path;
}

void backend_log_lines(std::initializer_list<std::string_view> texts) {
  std::string printed;
  if (const LogFileNames* names = resolved_backend_log()) {
    const int64_t millis = common::system_clock()->now_unix_millis();
    std::vector<std::string> entries;
    entries.reserve(texts.size());
    for (std::string_view text : texts) entries.push_back(time_prefixed(millis, text));
    (void)append_lines(names->file, entries);
  }
  for (std::string_view text : texts) {
    printed += text;
    printed += '\n';
  }
  std::fwrite(printed.data(), 1, printed.size(), stderr);
}

void backend_log(std::string_view text) {
  (void)append_backend_line_without_app(text);
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace testing {
void poison_write_lock() {
  if (auto guard = WRITE_LOCK.lock()) guard->poison();
}

}  // namespace testing

}  // namespace logging
