// A new directory of its own under the system's temporary directory, for files git reads or writes
// beside a command (a file to hash, an index of the caller's own). It is removed with its contents
// when the object goes away, whichever way the caller leaves.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace git_workspace {

class ScratchDir {
 public:
  // "<temp>/quillbay-{purpose}-XXXXXX"; fails with the system's text.
  static Result<ScratchDir> create(std::string_view purpose);
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }
  // Writes bytes to a new file of the folder; its path. Fails with the system's text.
  Result<std::filesystem::path> add_file(std::string_view name, std::string_view bytes) const;

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace git_workspace
