#include "log/logging.h"
#include "log/backend_log_lines.h"

#include <fcntl.h>
#include <limits.h>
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

// The log directory, filled once by the first successful resolution. The path is never freed, so
// readers need no lock once it is set; initialisers serialise on the mutex.
struct LogDirCell {
  std::mutex init_mutex;
  std::atomic<const fs::path*> dir{nullptr};
  std::atomic<const fs::path*> backend_log{nullptr};  // dir / "backend.log", stored before dir
};
constinit LogDirCell LOG_DIR;

// Held by every append from its size check to the end of its write.
constinit common::PoisonMutex<std::monostate> WRITE_LOCK;

// Log files stay open between appends, and each one's size is kept here: the size on disk at the
// last check plus what this process has written since. Every append holds WRITE_LOCK, so within the
// process that figure is exact, and a line costs one write instead of three stats, an open, a write
// and a close. Another process may write, rotate or delete the same files, so the disk is checked
// again (is the file still linked, how large is it, does the path still name it) when the last
// check is older than kDiskCheckInterval, when a batch would take the kept size near or past the
// cap, and after a failed write (the file is then opened afresh). What others do is therefore seen
// within that interval, and every rotation or discard is decided on sizes read from disk.
struct OpenLog {
  fs::path path;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  std::chrono::steady_clock::time_point checked;  // when the disk last confirmed this file and size
  uint64_t last_used = 0;
};
constexpr size_t kOpenLogSlots = 8;
constexpr auto kDiskCheckInterval = std::chrono::milliseconds(50);
// Within this much of the cap every append reads the disk: a kept size that missed another
// process's lines would let the file pass the cap, and a file past the cap is discarded whole.
constexpr uint64_t kCheckEveryAppendNearCap = 256 * 1024;

// Touched only under WRITE_LOCK. Never freed: a line may be logged while the process exits.
std::vector<OpenLog>& open_logs() {
  static auto* logs = new std::vector<OpenLog>();
  return *logs;
}

const fs::path* resolved_log_dir() { return LOG_DIR.dir.load(std::memory_order_acquire); }
// "backend.log" in the resolved directory; null while the directory is unresolved.
const fs::path* resolved_backend_log() {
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

// Deletes siblings already past the cap, then makes room for a batch of batch_bytes: a file past
// the cap is discarded, one the batch would take past it is rotated.
Status rotate_log_if_needed(const fs::path& path, uint64_t batch_bytes) {
  const fs::path first = sibling_path(path, 1);
  const fs::path second = sibling_path(path, 2);
  for (const fs::path* sibling : {&first, &second}) {
    auto size = size_on_disk(*sibling);
    if (size && *size && **size > kFileCap) TRY(remove_file_if_present(*sibling));
  }
  auto size = TRY(size_on_disk(path));
  if (!size) return {};
  if (*size > kFileCap) return remove_file_if_present(path);
  if (*size + batch_bytes <= kFileCap) return {};
  TRY(remove_file_if_present(second));
  if (::rename(first.c_str(), second.c_str()) != 0 && errno != ENOENT) return fail(common::last_os_error_text());
  return rename_file(path, first);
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

// Reads the file's state from disk: true when it is still linked, the path still names it, and a
// batch of batch_bytes fits beside its size (which becomes the kept size).
bool recheck_on_disk(OpenLog& log, uint64_t batch_bytes, std::chrono::steady_clock::time_point now) {
  struct stat st;
  if (::fstat(log.fd, &st) != 0 || st.st_nlink == 0) return false;
  struct stat named;
  if (::stat(log.path.c_str(), &named) != 0 || named.st_dev != log.device || named.st_ino != log.inode) return false;
  log.size = static_cast<uint64_t>(st.st_size);
  log.checked = now;
  return log.size + batch_bytes <= kFileCap;
}

void forget(std::vector<OpenLog>& logs, std::vector<OpenLog>::iterator it) {
  ::close(it->fd);
  logs.erase(it);
}

// The open file of `path`, ready for a batch of batch_bytes: reused while the path still names it
// and the batch fits; else the file is rotated or discarded as the caps say and opened afresh.
// Called under WRITE_LOCK.
Result<OpenLog*> log_for_batch(const fs::path& path, uint64_t batch_bytes) {
  static uint64_t use_counter = 0;
  auto& logs = open_logs();
  const auto now = std::chrono::steady_clock::now();
  // The same path object names a file every time, so its text is compared rather than its parsed
  // components.
  auto it = std::find_if(logs.begin(), logs.end(), [&](const OpenLog& log) { return log.path.native() == path.native(); });
  if (it != logs.end()) {
    const bool trusted =
        now - it->checked < kDiskCheckInterval && it->size + batch_bytes + kCheckEveryAppendNearCap <= kFileCap;
    if (trusted || recheck_on_disk(*it, batch_bytes, now)) {
      it->last_used = ++use_counter;
      return &*it;
    }
    forget(logs, it);  // gone, replaced, or due to rotate: the path decides below
  }

  TRY(rotate_log_if_needed(path, batch_bytes));
  // Logs hold prompts and agent output: readable by their owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(common::last_os_error_text());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    std::string error = common::last_os_error_text();
    ::close(fd);
    return fail(std::move(error));
  }
  if (logs.size() >= kOpenLogSlots)
    forget(logs, std::min_element(logs.begin(), logs.end(),
                                  [](const OpenLog& a, const OpenLog& b) { return a.last_used < b.last_used; }));
  return &logs.emplace_back(OpenLog{path, fd, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), now, ++use_counter});
}

// Appends the buffers (bytes in all) to the file at path under WRITE_LOCK.
Status write_locked(const fs::path& path, std::span<iovec> buffers, uint64_t bytes) {
  auto guard = WRITE_LOCK.lock();
  if (!guard) return fail(std::string(kWriteLockPoisoned));
  OpenLog* log = TRY(log_for_batch(path, bytes));
  Status written = write_all(log->fd, buffers);
  if (written) {
    log->size += bytes;
  } else {
    // The next append opens the file afresh rather than trusting this descriptor again.
    auto& logs = open_logs();
    forget(logs, logs.begin() + (log - logs.data()));
  }
  return written;
}

Status append_batch_locked(const fs::path& path, const Batch& batch) {
  static constexpr char kLineFeed = '\n';
  std::vector<iovec> buffers;
  buffers.reserve(batch.entries.size() * 2);
  for (std::string_view entry : batch.entries) {
    if (!entry.empty()) buffers.push_back({const_cast<char*>(entry.data()), entry.size()});
    buffers.push_back({const_cast<char*>(&kLineFeed), 1});
  }
  return write_locked(path, buffers, batch.bytes);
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
  LOG_DIR.backend_log.store(new fs::path(dir / "backend.log"), std::memory_order_release);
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
Status append_entry(const fs::path& path, std::string entry) {
  if (entry.size() > kLineCap || has_control_character(entry)) return append_lines(path, {std::move(entry)});
  try {
    entry.push_back('\n');
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  iovec buffer{entry.data(), entry.size()};
  return write_locked(path, std::span<iovec>(&buffer, 1), entry.size());
}

}  // namespace

Status remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(common::last_os_error_text());
  return {};
}

Status append_backend_line(const LogContext& context, std::string_view text) {
  if (const fs::path* path = resolved_backend_log()) return append_entry(*path, time_prefixed(now_millis(context), text));
  fs::path path = TRY(backend_log_path(context));
  return append_entry(path, time_prefixed(now_millis(context), text));
}

Status append_backend_line_without_app(std::string_view text) {
  const fs::path* path = resolved_backend_log();
  if (!path) return fail(std::string(kNotInitialized));
  return append_entry(*path, time_prefixed(common::system_clock()->now_unix_millis(), text));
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
  if (const fs::path* path = resolved_backend_log()) {
    const int64_t millis = common::system_clock()->now_unix_millis();
    std::vector<std::string> entries;
    entries.reserve(texts.size());
    for (std::string_view text : texts) entries.push_back(time_prefixed(millis, text));
    (void)append_lines(*path, entries);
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

void close_open_logs() {
  auto guard = WRITE_LOCK.lock();
  if (!guard) return;
  auto& logs = open_logs();
  for (const OpenLog& log : logs) ::close(log.fd);
  logs.clear();
}
}  // namespace testing

}  // namespace logging
