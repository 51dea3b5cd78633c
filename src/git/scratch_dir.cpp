/*
 * Makes a private temporary directory whose owner is the one object holding a non-empty path;
 * files added to it last until that object's destructor removes the tree.
 */
#include "git/scratch_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <system_error>

#include "common/os_error.h"

namespace git_workspace {

namespace fs = std::filesystem;

Result<ScratchDir> ScratchDir::create(std::string_view purpose) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(common::os_error_text(ec));
  std::string pattern = fs::absolute(base / ("quillbay-" + std::string(purpose) + "-XXXXXX"), ec).string();
  if (ec) return fail(common::os_error_text(ec));
  // mkdtemp replaces the X's in pattern itself, so afterwards pattern holds the real directory's
  // path.
  if (!mkdtemp(pattern.data())) return fail(common::last_os_error_text());
  return ScratchDir(pattern);
}

// A moved-from path has no guaranteed value; clearing it keeps the source's destructor from
// deleting the directory now owned here.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Result<fs::path> ScratchDir::add_file(std::string_view name, std::string_view bytes) const {
  const fs::path file = path_ / name;
  // O_EXCL makes a name already present fail instead of being overwritten.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(common::last_os_error_text());
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      std::string why = common::last_os_error_text();
      close(fd);
      return fail(why);
    }
    // A write may be short: 10 bytes with 4 written leaves 6 for the next pass.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return fail(common::last_os_error_text());
  return file;
}

}  // namespace git_workspace
