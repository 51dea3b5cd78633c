#include "common/file_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/ids.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/user_path_open.h"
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

// Opens one of the application's own files for reading, as the system resolves its path, and
// keeps it only when it is a regular file (keep_if_regular).
Result<OpenedRegular> open_own_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return fail(open_failure_text(errno));
  return keep_if_regular(fd, Whose::own);
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const OpenedRegular opened = TRY(open_own_regular(path));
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

Result<RegularFile> RegularFile::kept_if_regular(Result<UniqueFd> opened) {
  if (!opened) return fail(opened.error());
  const auto kept = TRY(keep_if_regular(opened->release(), Whose::users));
  return RegularFile(kept.fd, kept.size, kept.device, kept.inode);
}

Result<RegularFile> RegularFile::open(const std::filesystem::path& path, Links links) {
  return kept_if_regular(open_user_path(path, links, Resolution::kernel_when_allowed));
}

Result<RegularFile> RegularFile::open_by_walk(const std::filesystem::path& path, Links links) {
  return kept_if_regular(open_user_path(path, links, Resolution::walk));
}

Result<RegularFile> RegularFile::open_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                                              Links links) {
  return kept_if_regular(open_user_path_beneath(base, relative, links, Resolution::kernel_when_allowed));
}

Result<RegularFile> RegularFile::open_beneath(const UniqueFd& base, const std::filesystem::path& relative,
                                              Links links) {
  return kept_if_regular(open_user_path_beneath(base, relative, links, Resolution::kernel_when_allowed));
}

Result<RegularFile> RegularFile::open_beneath_by_walk(const std::filesystem::path& base,
                                                      const std::filesystem::path& relative) {
  return kept_if_regular(open_user_path_beneath(base, relative, Links::refuse, Resolution::walk));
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
  const std::filesystem::path parent = path.parent_path();
  UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(last_os_error_text());
  return write_file_atomically_at(folder.get(), path.filename(), content);
}

Status write_file_atomically_at(int folder, const std::filesystem::path& name, std::string_view content) {
  // A short hidden name of its own, so any name that fits the folder can be written this way. It
  // is created, renamed and removed through the folder's descriptor: a link on the folder's path
  // that changes meanwhile cannot send one of the steps elsewhere and leave the file behind.
  const std::string temp = "." + new_uuid_v4() + ".tmp";
  // Created with 0666 so the process's file-creation mask applies, as for a plain new file.
  UniqueFd file(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return fail(last_os_error_text());
  auto abandon = [&](int err) {
    file.reset();
    ::unlinkat(folder, temp.c_str(), 0);
    return fail(os_error_text(err));
  };
  struct stat existing {};
  if (::fstatat(folder, name.c_str(), &existing, 0) == 0 && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
    return abandon(errno);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(file.get()) != 0) return abandon(errno);
  if (file.close() != 0) return abandon(errno);
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return abandon(errno);
  return {};
}

}  // namespace common
