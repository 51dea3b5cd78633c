// One live instance per data folder: the process that opens the store takes an exclusive lock on
// the file "instance.lock" in the data folder and holds it for as long as it runs. The kernel
// releases it on any exit, a crash included, and no child inherits it. Only the holder may assume
// that the previous instance is gone and repair what it left unfinished; another process on the
// same folder (the harness beside the desktop application) serves its commands and repairs
// nothing.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"

namespace platform {

inline constexpr const char* kInstanceLockFile = "instance.lock";

class DataFolderLock {
 public:
  // Takes the lock without waiting: the held lock, or none when another process holds it. Fails
  // when the lock file cannot be opened or locked for another reason:
  // "Could not lock the data folder {path}: {os error}".
  static Result<std::unique_ptr<DataFolderLock>> try_acquire(const std::filesystem::path& data_dir);

  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Managed state: whether this process holds its data folder's lock (and with it the repairs of
// what an earlier instance left unfinished). A process without it repairs nothing.
struct InstanceRole {
  std::shared_ptr<DataFolderLock> lock;  // null when another process holds it
  bool repairs_allowed() const { return lock != nullptr; }
};

}  // namespace platform
