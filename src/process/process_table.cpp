#include "process/process_table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

#include "common/ids.h"
#include "process/inherited_children.h"

namespace process_table {

namespace fs = std::filesystem;

namespace {

// The file's bytes; empty when it cannot be opened or a read fails. Plain reads: a /proc file of
// a process that exits meanwhile fails its read with ESRCH, which a file stream would throw.
std::string read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) bytes.clear();
    if (n <= 0) break;
    bytes.append(buffer, size_t(n));
  }
  ::close(fd);
  return bytes;
}

template <class Int>
std::optional<Int> parse_number(std::string_view text) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One line of /proc/<pid>/stat. The command name sits in parentheses and may itself hold spaces or
// parentheses, so the fields are read after its last ')'.
std::optional<ProcessEntry> parse_stat(std::string_view line) {
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto pid = parse_number<pid_t>(line.substr(0, line.find(' ')));
  if (!pid) return std::nullopt;
  ProcessEntry entry;
  entry.pid = *pid;
  std::istringstream fields{std::string(line.substr(close + 1))};
  if (!(fields >> entry.state >> entry.ppid >> entry.pgrp >> entry.session)) return std::nullopt;
  // Fields 7 to 21 (tty_nr to itrealvalue) come before the start time, field 22.
  std::string skipped;
  for (int i = 0; i < 15; ++i)
    if (!(fields >> skipped)) return std::nullopt;
  if (!(fields >> entry.start_time)) return std::nullopt;
  return entry;
}

}  // namespace

std::optional<ProcessEntry> read_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return parse_stat(read_whole(fs::path("/proc") / std::to_string(pid) / "stat"));
}

void for_each_process(const std::function<void(const ProcessEntry&)>& visit) {
  // The non-throwing steps: a step that fails (the listing changes under it as processes come and
  // go) ends the walk with the processes seen so far, never the caller with an exception.
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto pid = parse_number<pid_t>(name);
    if (!pid) continue;
    if (auto process = read_process(*pid)) visit(*process);
  }
}

std::optional<std::string> environment_value(pid_t pid, std::string_view name) {
  if (pid <= 0) return std::nullopt;
  const std::string environ = read_whole(fs::path("/proc") / std::to_string(pid) / "environ");
  std::string_view rest = environ;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\0'), rest.size());
    std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::nullopt;
}

std::optional<fs::path> working_dir(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  fs::path cwd = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec);
  if (ec) return std::nullopt;
  return cwd;
}

bool path_within(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal(), d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == d.end()) return true;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

bool any_process_works_in(const fs::path& dir) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  bool found = false;
  for_each_process([&](const ProcessEntry& p) {
    if (found || p.zombie()) return;
    if (auto cwd = working_dir(p.pid)) found = path_within(*cwd, real);
  });
  return found;
}

namespace {

// This process: its pid and start time, which never change, and this image's own nonce. A restart
// replaces the image in the same process: pid and start time stay, the nonce is new, so the
// children an earlier image left are not taken for this one's. The data folder is bound later, by
// the set-up (under the mutex: children are started from many threads).
struct OwnInstance {
  pid_t pid = 0;
  uint64_t start_time = 0;
  std::string instance;  // "{pid}.{start time}.{image}"
  std::mutex mutex;
  std::string data_folder;  // its identity; empty until bound
};

OwnInstance& own_instance() {
  static OwnInstance own;
  static std::once_flag filled;
  std::call_once(filled, [] {
    own.pid = ::getpid();
    if (auto entry = read_process(own.pid)) own.start_time = entry->start_time;
    own.instance = std::to_string(own.pid) + "." + std::to_string(own.start_time) + "." + common::new_uuid_v4();
  });
  return own;
}

constexpr char kFolderSeparator = '@';

// The mark without its data folder part.
std::string_view instance_part(std::string_view marker) { return marker.substr(0, marker.find(kFolderSeparator)); }

}  // namespace

void start_instance() {
  ::unsetenv(kInstanceVariable);
  ::unsetenv(kRunIdVariable);
  (void)end_what_earlier_images_left();
  inherited_children::reap();
}

std::vector<pid_t> groups_in_own_session(const std::function<bool(const ProcessEntry&)>& holds) {
  const pid_t own_group = ::getpgrp();
  const pid_t session = ::getsid(0);
  std::set<pid_t> groups;
  for_each_process([&](const ProcessEntry& p) {
    if (p.pgrp <= 1 || p.pgrp == own_group || p.session != session || groups.contains(p.pgrp)) return;
    if (holds(p)) groups.insert(p.pgrp);
  });
  return {groups.begin(), groups.end()};
}

size_t end_what_earlier_images_left() {
  const std::vector<pid_t> groups = groups_in_own_session(
      [](const ProcessEntry& p) { return !p.zombie() && image_mark(p.pid) == ImageMark::earlier_image; });
  for (pid_t group : groups) (void)::kill(-group, SIGKILL);
  return groups.size();
}

ImageMark image_mark(pid_t pid) {
  const auto marker = environment_value(pid, kInstanceVariable);
  if (!marker) return ImageMark::none;
  const std::string_view instance = instance_part(*marker);
  const OwnInstance& own = own_instance();
  if (instance == own.instance) return ImageMark::this_image;
  // "{pid}.{start time}." of this process, then another image's part.
  const std::string process = std::to_string(own.pid) + "." + std::to_string(own.start_time) + ".";
  return instance.starts_with(process) && instance.size() > process.size() ? ImageMark::earlier_image
                                                                          : ImageMark::none;
}

std::optional<std::string> data_folder_identity(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return std::to_string(static_cast<uint64_t>(info.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(info.st_ino));
}

void bind_data_folder(const fs::path& dir) {
  auto identity = data_folder_identity(dir);
  if (!identity) return;
  OwnInstance& own = own_instance();
  std::lock_guard lock(own.mutex);
  own.data_folder = std::move(*identity);
}

std::string mark_with_data_folder(std::string_view instance, std::string_view identity) {
  return std::string(instance) + kFolderSeparator + std::string(identity);
}

bool mark_names_data_folder(std::string_view marker, std::string_view identity) {
  const size_t at = marker.find(kFolderSeparator);
  return at != std::string_view::npos && !identity.empty() && marker.substr(at + 1) == identity;
}

bool mark_names_no_data_folder(std::string_view marker) {
  return marker.find(kFolderSeparator) == std::string_view::npos;
}

std::string instance_marker() {
  if (const char* inherited = std::getenv(kInstanceVariable); inherited && *inherited) return inherited;
  OwnInstance& own = own_instance();
  std::lock_guard lock(own.mutex);
  if (own.data_folder.empty()) return own.instance;
  return mark_with_data_folder(own.instance, own.data_folder);
}

bool instance_alive(std::string_view marker) {
  const std::string_view instance = instance_part(marker);
  const size_t dot = instance.find('.');
  if (dot == std::string_view::npos) return false;
  const size_t image_dot = instance.find('.', dot + 1);
  auto pid = parse_number<pid_t>(instance.substr(0, dot));
  // Up to the image part, or to the end of a mark without one (substr clamps the count).
  auto start = parse_number<uint64_t>(instance.substr(dot + 1, image_dot - dot - 1));
  if (!pid || !start) return false;
  // This very process: alive only as the image it is now.
  const OwnInstance& own = own_instance();
  if (*pid == own.pid && *start == own.start_time) return instance == own.instance;
  auto process = read_process(*pid);
  return process && !process->zombie() && process->start_time == *start;
}

}  // namespace process_table
