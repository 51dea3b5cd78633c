#include "login/profile_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "process/path_text.h"

namespace login_profiles {
namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view what, const fs::path& path, const std::string& error) {
  return std::string(what) + " " + path_text::lossy(path) + ": " + error;
}

// Closes the descriptor on every path out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Status create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(failure("failed to create", path, common::os_error_text(ec)));
  return {};
}

Status copy_folder(const fs::path& source, const fs::path& destination) {
  TRY(create_folders(destination));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(failure("failed to read", source, common::os_error_text(ec)));
  // Names first, then copies: the copy may be made inside the source's own tree.
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return fail(failure("failed to read folder entry under", source, common::os_error_text(ec)));
  for (const auto& name : names) TRY(copy_path(source / name, destination / name));
  return {};
}

// The path's components as a path reads them: repeated separators, a trailing separator and "."
// after the first component make no difference.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

Status write_restricted_file(const fs::path& path, std::string_view bytes) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && ::chmod(path.c_str(), 0600) != 0)
    return fail(failure("failed to restrict", path, common::last_os_error_text()));
  FdCloser file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return fail(failure("failed to open", path, common::last_os_error_text()));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(failure("failed to write", path, common::last_os_error_text()));
    written += static_cast<size_t>(n);
  }
  if (::fsync(file.fd) != 0) return fail(failure("failed to sync", path, common::last_os_error_text()));
  return {};
}

Status remove_path_if_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    return fail(failure("failed to remove stale", path, common::os_error_text(ec)));
  }
  if (fs::is_directory(status))
    fs::remove_all(path, ec);  // never follows the links it meets inside
  else
    fs::remove(path, ec);
  if (ec) return fail(failure("failed to remove stale", path, common::os_error_text(ec)));
  return {};
}

Status copy_path(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(source, ec);
  if (ec) return fail(failure("failed to inspect", source, common::os_error_text(ec)));
  if (fs::is_directory(status)) return copy_folder(source, destination);
  if (fs::is_symlink(status)) {
    const fs::path target = fs::read_symlink(source, ec);
    if (ec) return fail(failure("failed to read symlink", source, common::os_error_text(ec)));
    fs::create_symlink(target, destination, ec);
    if (ec)
      return fail("failed to copy symlink " + path_text::lossy(source) + " to " + path_text::lossy(destination) +
                  ": " + common::os_error_text(ec));
    return {};
  }
  if (destination.has_parent_path()) TRY(create_folders(destination.parent_path()));
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(destination, fs::status(source).permissions(), ec);
  if (ec)
    return fail("failed to copy " + path_text::lossy(source) + " to " + path_text::lossy(destination) + ": " +
                common::os_error_text(ec));
  return {};
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (components(a) == components(b)) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

Status ensure_real_folder(const fs::path& path, std::string_view create_failure_prefix) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) TRY(remove_path_if_exists(path));
  fs::create_directories(path, ec);
  if (ec) return fail(std::string(create_failure_prefix) + common::os_error_text(ec));
  return {};
}

}  // namespace login_profiles
