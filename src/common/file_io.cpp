#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/ids.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace common {
namespace {

struct OpenedRegular {
  int fd;
  uint64_t size;
};

// Opens path for reading and keeps it only when it is a regular file (a folder answers EISDIR's text,
// anything else kNotRegularRefusal). O_NONBLOCK: opening a pipe must not wait for a writer before it
// is turned away; the kept file reads blocking again.
Result<OpenedRegular> open_regular_for_reading(const std::filesystem::path& path, int extra_flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags);
  if (fd < 0) {
    if (errno == ELOOP && (extra_flags & O_NOFOLLOW)) return fail(std::string(kSymbolicLinkRefusal));
    return fail(last_os_error_text());
  }
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (!err && S_ISDIR(st.st_mode)) err = EISDIR;
  if (err || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(err ? os_error_text(err) : std::string(kNotRegularRefusal));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenedRegular{fd, static_cast<uint64_t>(st.st_size)};
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const auto [fd, size] = TRY(open_regular_for_reading(path, 0));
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
  const auto [fd, size] = TRY(open_regular_for_reading(path, links == Links::refuse ? O_NOFOLLOW : 0));
  return RegularFile(fd, size);
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
constexpr std::string_view kSizeRefusalStart = "the file is larger than ";
}  // namespace

bool is_size_refusal(std::string_view error) { return error.starts_with(kSizeRefusalStart); }

Result<std::string> read_regular_file_bounded(const std::filesystem::path& path, size_t max_bytes, Links links) {
  RegularFile file = TRY(RegularFile::open(path, links));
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
  RegularFile file = TRY(RegularFile::open(source, links));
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
