#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/ids.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace common {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  // Read into a buffer of the file's size when it is known: growing the text chunk by chunk copies
  // a large file several times over and touches every new page again.
  struct stat st {};
  size_t expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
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
