/*
 * Takes a non-blocking exclusive flock on the lock file and ties it to an owned descriptor, so
 * that closing the descriptor in the destructor gives the lock up.
 */
#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace platform {

Result<std::unique_ptr<DataFolderLock>> DataFolderLock::try_acquire(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kInstanceLockFile;
  auto failed = [&](int error) {
    return fail("Could not lock the data folder " + data_dir.string() + ": " + common::os_error_text(error));
  };
  // O_NOFOLLOW makes the open fail when the lock file's name is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unique_ptr<DataFolderLock>();
    return failed(error);
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() { ::close(fd_); }

}  // namespace platform
