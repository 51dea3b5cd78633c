#include "common/file_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/ids.h"
#include "common/nul_byte.h"
#include "common/unique_fd.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace common {
namespace {

struct OpenedRegular {
  int fd;
  uint64_t size;
  uint64_t device;
  uint64_t inode;
};

// Whose file is opened: the application reads its own state in the kernel's pseudo files
// (/proc/self/status), a user's file is never one of them.
enum class Whose { own, users };

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// How often the kernel's open beneath a folder is tried while renames elsewhere unsettle it.
constexpr int kBeneathTries = 256;

// The file systems whose files are the kernel's state rather than anyone's stored bytes: their
// content may be secret (/proc/self/environ), fail midway (/proc/self/mem) or wait for an event
// (/proc/kmsg).
bool is_pseudo_file_system(int fd, int& err) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) {
    err = errno;
    return false;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC:
    case SELINUX_MAGIC: case SMACK_MAGIC: case AAFS_MAGIC: case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC:
    case RDTGROUP_SUPER_MAGIC: case BPF_FS_MAGIC: case PSTOREFS_MAGIC: case EFIVARFS_MAGIC: case BINFMTFS_MAGIC:
    case USBDEVICE_SUPER_MAGIC: case OPENPROM_SUPER_MAGIC: case XENFS_SUPER_MAGIC: case NSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC: case BINDERFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// An open's failure as the reader reports it: a socket, or a device with no driver behind it,
// cannot be opened at all (ENXIO, ENODEV), and is refused as what it is, no regular file.
std::string open_failure_text(int err) {
  if (err == ENXIO || err == ENODEV) return std::string(kNotRegularRefusal);
  return os_error_text(err);
}

// Keeps fd only when it is a regular file (a folder answers EISDIR's text, anything else, and for
// a user's file one on a pseudo file system, kNotRegularRefusal); closes it otherwise. The file was
// opened O_NONBLOCK, so opening a pipe did not wait for a writer; the kept file reads blocking again.
Result<OpenedRegular> keep_if_regular(int fd, Whose whose) {
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (!err && S_ISDIR(st.st_mode)) err = EISDIR;
  bool regular = !err && S_ISREG(st.st_mode);
  if (regular && whose == Whose::users && is_pseudo_file_system(fd, err)) regular = false;
  if (err || !regular) {
    ::close(fd);
    return fail(err ? os_error_text(err) : std::string(kNotRegularRefusal));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenedRegular{fd, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                       static_cast<uint64_t>(st.st_ino)};
}

// Opens path for reading and keeps it only when it is a regular file (keep_if_regular).
Result<OpenedRegular> open_regular_for_reading(const std::filesystem::path& path, int extra_flags, Whose whose) {
  int fd = ::open(path.c_str(), kReadFlags | extra_flags);
  if (fd < 0) {
    if (errno == ELOOP && (extra_flags & O_NOFOLLOW)) return fail(std::string(kSymbolicLinkRefusal));
    return fail(open_failure_text(errno));
  }
  return keep_if_regular(fd, whose);
}

// The components of a path to open beneath a folder, taken lexically; refused when it is absolute
// or climbs above the folder. An empty path is the folder itself (".").
Result<std::vector<std::string>> components_beneath(const std::filesystem::path& relative) {
  if (contains_nul(relative.native())) return fail(std::string(kNulByteMessage));
  if (relative.is_absolute()) return fail(std::string(kOutsideFolderRefusal));
  std::vector<std::string> names;
  for (const std::filesystem::path& part : relative.lexically_normal()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(std::string(kOutsideFolderRefusal));
    names.push_back(part.native());
  }
  if (names.empty()) names.emplace_back(".");
  return names;
}

Result<UniqueFd> open_base_folder(const std::filesystem::path& base) {
  if (contains_nul(base.native())) return fail(std::string(kNulByteMessage));
  UniqueFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error_text(errno));
  return dir;
}

// Folder by folder, each opened from the one before without following a link. O_PATH with
// O_NOFOLLOW holds a link itself rather than failing on it, so what was opened is judged from its
// own descriptor, not by a second look at the name; it also needs no right to read the folder, as
// the kernel's own walk needs none.
Result<int> walk_beneath(int base_fd, const std::vector<std::string>& names) {
  UniqueFd dir;
  int at = base_fd;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd next(::openat(at, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(open_failure_text(errno));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return fail(std::string(kLinkOnPathRefusal));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    dir = std::move(next);
    at = dir.get();
  }
  const int fd = ::openat(at, names.back().c_str(), kReadFlags | O_NOFOLLOW);
  if (fd < 0) return fail(errno == ELOOP ? std::string(kLinkOnPathRefusal) : open_failure_text(errno));
  return fd;
}

// One step of the kernel's; errno ENOSYS where the kernel has no openat2, EXDEV where the way
// leads out of the folder (a followed link climbing out, or any absolute link).
int openat2_beneath(int base_fd, const std::string& relative, Links links) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(kReadFlags);
  how.resolve = RESOLVE_BENEATH | (links == Links::refuse ? RESOLVE_NO_SYMLINKS : 0);
  int fd = static_cast<int>(::syscall(SYS_openat2, base_fd, relative.c_str(), &how, sizeof how));
  // No ".." is left in relative, but a followed link may hold one: the kernel then answers EAGAIN
  // when any rename on the system raced its walk, as a git or a build in the worktree may do
  // constantly. Each try stands on its own, so a few more settle it.
  for (int tries = 1; fd < 0 && errno == EAGAIN && tries < kBeneathTries; ++tries)
    fd = static_cast<int>(::syscall(SYS_openat2, base_fd, relative.c_str(), &how, sizeof how));
  return fd;
}

enum class BeneathForm { kernel, walk };

Result<OpenedRegular> open_regular_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                                           BeneathForm form, Links links) {
  const std::vector<std::string> names = TRY(components_beneath(relative));
  const UniqueFd dir = TRY(open_base_folder(base));
  if (form == BeneathForm::kernel) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : "/") + name;
    const int fd = openat2_beneath(dir.get(), joined, links);
    if (fd >= 0) return keep_if_regular(fd, Whose::users);
    // Following links, ELOOP is a chain of links too long or circular, and says so itself.
    if (errno == ELOOP && links == Links::refuse) return fail(std::string(kLinkOnPathRefusal));
    if (errno == EXDEV) return fail(std::string(kOutsideFolderRefusal));
    if (errno != ENOSYS) return fail(open_failure_text(errno));
  }
  const int fd = TRY(walk_beneath(dir.get(), names));
  return keep_if_regular(fd, Whose::users);
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const OpenedRegular opened = TRY(open_regular_for_reading(path, 0, Whose::own));
  const int fd = opened.fd;
  const uint64_t size = opened.size;
  // Read into a buffer of the file's size when it is known: growing the text chunk by chunk copies
  // a large file several times over and touches every new page again.
  size_t expected = static_cast<size_t>(size);
  std::string data;
  size_t filled = 0;
  int err = 0;
  for (;;) {
    if (filled == data.size()) {
      // One byte past the expected size, so that reaching the end costs no further growth.
      size_t grow = std::max<size_t>(65536, filled == 0 ? expected + 1 : data.size());
      data.resize_and_overwrite(filled + grow, [](char*, size_t n) { return n; });
    }
    ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err) return fail(os_error_text(err));
  data.resize(filled);
  return data;
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
  std::string data = TRY(read_file_bytes(path));
  if (!utf8::is_valid(data)) return fail("stream did not contain valid UTF-8");
  return data;
}

Result<RegularFile> RegularFile::open(const std::filesystem::path& path, Links links) {
  const auto opened = TRY(open_regular_for_reading(path, links == Links::refuse ? O_NOFOLLOW : 0, Whose::users));
  return RegularFile(opened.fd, opened.size, opened.device, opened.inode);
}

Result<RegularFile> RegularFile::open_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                                              Links links) {
  const auto opened = TRY(open_regular_beneath(base, relative, BeneathForm::kernel, links));
  return RegularFile(opened.fd, opened.size, opened.device, opened.inode);
}

Result<RegularFile> RegularFile::open_beneath_by_walk(const std::filesystem::path& base,
                                                      const std::filesystem::path& relative) {
  const auto opened = TRY(open_regular_beneath(base, relative, BeneathForm::walk, Links::refuse));
  return RegularFile(opened.fd, opened.size, opened.device, opened.inode);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), device_(other.device_), inode_(other.inode_) {}

bool RegularFile::is_same_file(const std::filesystem::path& path) const {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
         static_cast<uint64_t>(st.st_ino) == inode_;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
constexpr std::string_view kSizeRefusalStart = "the file is larger than ";
}  // namespace

bool is_size_refusal(std::string_view error) { return error.starts_with(kSizeRefusalStart); }

Result<std::string> read_regular_file_bounded(const std::filesystem::path& path, size_t max_bytes, Links links) {
  const RegularFile file = TRY(RegularFile::open(path, links));
  return read_regular_file_bounded(file, max_bytes);
}

Result<std::string> read_regular_file_bounded(const RegularFile& file, size_t max_bytes) {
  auto too_large = [&] { return fail(std::string(kSizeRefusalStart) + std::to_string(max_bytes) + " bytes"); };
  if (file.size() > max_bytes) return too_large();
  // Reads up to one byte past the bound: a file that grew since it was opened is refused, not cut.
  std::string data(static_cast<size_t>(file.size()) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == data.size()) {
      if (data.size() > max_bytes) break;
      data.resize(std::min(max_bytes + 1, data.size() * 2));
    }
    ssize_t n = ::read(file.fd(), data.data() + filled, data.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > max_bytes) return too_large();
  data.resize(filled);
  return data;
}

Status copy_regular_file_bounded(const std::filesystem::path& source, const std::filesystem::path& target,
                                 uint64_t max_bytes, Links links) {
  const RegularFile file = TRY(RegularFile::open(source, links));
  return copy_regular_file_bounded(file, target, max_bytes);
}

Status copy_regular_file_bounded(const RegularFile& file, const std::filesystem::path& target, uint64_t max_bytes) {
  auto too_large = [&] { return fail(std::string(kSizeRefusalStart) + std::to_string(max_bytes) + " bytes"); };
  if (file.size() > max_bytes) return too_large();
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return fail(last_os_error_text());
  auto abandon = [&](Status why) {
    ::close(out);
    ::unlink(target.c_str());
    return why;
  };
  char buffer[65536];
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(fail(last_os_error_text()));
    if (n == 0) break;
    // A file that grew past the bound since it was opened is refused, not cut.
    copied += static_cast<uint64_t>(n);
    if (copied > max_bytes) return abandon(too_large());
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(out, buffer + written, static_cast<size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(fail(last_os_error_text()));
      written += w;
    }
  }
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(target.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700)
    ::chmod(dir.c_str(), 0700);
  return {};
}

std::string path_failure(std::string_view doing, const std::filesystem::path& path, std::string_view why) {
  std::string text = "Could not ";
  text += doing;
  text += ' ';
  text += utf8::decode_lossy(path.native());
  text += ": ";
  text += why;
  return text;
}

Status create_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(path_failure("create the folder", dir, os_error_text(ec)));
  return {};
}

void narrow_private_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(file.c_str(), st.st_mode & 0700);
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  // A short hidden name of its own, so any name that fits the folder can be written this way.
  const std::filesystem::path temp = path.parent_path() / ("." + new_uuid_v4() + ".tmp");
  // Created with 0666 so the process's file-creation mask applies, as for a plain new file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  };
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

}  // namespace common
