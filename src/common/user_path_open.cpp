#include "common/user_path_open.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/nul_byte.h"
#include "common/os_error.h"

namespace common {
namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// How often the kernel's open beneath a folder is tried while renames elsewhere unsettle it.
constexpr int kBeneathTries = 256;

// The most links one resolution follows, as the kernel's own walk allows.
constexpr int kMaxLinks = 40;

enum class Scope { anywhere, beneath };

// The kernel's process links live on procfs, and nothing of a user's does: the walk enters no
// folder and reads no link there.
Status refuse_procfs(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return fail(os_error_text(errno));
  if (static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC) return fail(std::string(kNotRegularRefusal));
  return {};
}

Result<UniqueFd> open_folder(int dirfd, const char* name) {
  UniqueFd folder(::openat(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(open_failure_text(errno));
  return folder;
}

// What a link says, read from the link (name in dirfd, or dirfd itself held with O_PATH when
// name is empty).
Result<std::string> link_target(int dirfd, const char* name) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlinkat(dirfd, name, buffer, sizeof buffer);
  if (n < 0) return fail(os_error_text(errno));
  if (static_cast<size_t>(n) == sizeof buffer) return fail(os_error_text(ENAMETOOLONG));
  return std::string(buffer, static_cast<size_t>(n));
}

// Pushes the names of path onto pending, its first name last (taken next). Empty and "." names
// are dropped; a path ending in "/" or "." ends with "." so that its last name must be a folder.
void push_names(std::vector<std::string>& pending, std::string_view path) {
  const size_t before = pending.size();
  if (path.empty() || path.ends_with('/') || path == "." || path.ends_with("/.")) pending.emplace_back(".");
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") pending.emplace_back(name);
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  if (pending.size() == before) pending.emplace_back(".");
}

// Folder by folder from at, each opened from the one before without following a link. O_PATH
// with O_NOFOLLOW holds a link itself rather than failing on it, so what was opened is judged from
// its own descriptor, not by a second look at the name; it also needs no right to read the folder,
// as the kernel's own walk needs none. Beneath a folder a link anywhere is refused; anywhere, a
// link on the way is read and its target walked in its place (from the root when absolute).
// What a walk opens at its last name: a file to read, or a folder to hold (O_PATH, links at the
// end followed as on the way).
enum class Goal { file, folder };

Result<UniqueFd> walk(UniqueFd at, std::vector<std::string> pending, Scope scope, Links links, Goal goal = Goal::file) {
  TRY(refuse_procfs(at.get()));
  int links_left = kMaxLinks;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    std::string target;
    if (pending.empty() && goal == Goal::file) {
      UniqueFd file(::openat(at.get(), name.c_str(), kReadFlags | O_NOFOLLOW));
      if (file) return file;
      if (errno != ELOOP) return fail(open_failure_text(errno));
      if (scope == Scope::beneath) return fail(std::string(kLinkOnPathRefusal));
      if (links == Links::refuse) return fail(std::string(kSymbolicLinkRefusal));
      target = TRY(link_target(at.get(), name.c_str()));
    } else {
      UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return fail(open_failure_text(errno));
      TRY(refuse_procfs(next.get()));
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return fail(os_error_text(errno));
      if (S_ISDIR(st.st_mode)) {
        at = std::move(next);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) return fail(os_error_text(ENOTDIR));
      if (scope == Scope::beneath) return fail(std::string(kLinkOnPathRefusal));
      target = TRY(link_target(next.get(), ""));
    }
    if (--links_left < 0) return fail(os_error_text(ELOOP));
    if (target.empty()) return fail(os_error_text(ENOENT));
    if (target.starts_with('/')) {
      at = TRY(open_folder(AT_FDCWD, "/"));
      TRY(refuse_procfs(at.get()));
    }
    push_names(pending, target);
  }
  // A file's walk returns at its last name; a folder's ends here, holding it.
  if (goal == Goal::folder) return at;
  return fail(os_error_text(ENOENT));  // not reached: push_names leaves at least one name
}

// One step of the kernel's. A followed link holding ".." makes the kernel answer EAGAIN beneath a
// folder when any rename on the system raced its walk, as a git or a build in the worktree may do
// constantly. Each try stands on its own, so a few more settle it.
int kernel_open(int dirfd, const char* path, const open_how& how) {
  int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
  for (int tries = 1; fd < 0 && errno == EAGAIN && tries < kBeneathTries; ++tries)
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
  return fd;
}

bool use_kernel(Resolution resolution) {
  return resolution == Resolution::kernel_when_allowed && kernel_resolves_paths();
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

}  // namespace

std::string open_failure_text(int err) {
  if (err == ENXIO || err == ENODEV) return std::string(kNotRegularRefusal);
  return os_error_text(err);
}

bool kernel_resolves_paths() {
  // 0 undecided, 1 yes, 2 no.
  static std::atomic<int> decided{0};
  if (const int known = decided.load(std::memory_order_acquire)) return known == 1;
  open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how));
  if (fd >= 0) {
    ::close(fd);
    decided.store(1, std::memory_order_release);
    return true;
  }
  // This call is one the kernel must grant: any refusal (ENOSYS without openat2; EPERM, EACCES,
  // EINVAL or whatever else a system-call filter answers) leaves the walk for good. Only a
  // shortage of the moment says nothing of openat2: the walk serves this time, and the next
  // resolution asks again.
  const int err = errno;
  if (err != EMFILE && err != ENFILE && err != ENOMEM && err != EINTR && err != EAGAIN)
    decided.store(2, std::memory_order_release);
  return false;
}

namespace {

// A path resolved from the working folder (when relative) as the system would, but never through
// the kernel's process links, to the file or the folder goal asks for.
Result<UniqueFd> open_anywhere(const std::filesystem::path& path, Links links, Resolution resolution, Goal goal) {
  if (contains_nul(path.native())) return fail(std::string(kNulByteMessage));
  if (path.empty()) return fail(os_error_text(ENOENT));
  if (use_kernel(resolution)) {
    open_how how {};
    how.flags = goal == Goal::folder ? O_PATH | O_DIRECTORY | O_CLOEXEC
                                     : static_cast<uint64_t>(kReadFlags | (links == Links::refuse ? O_NOFOLLOW : 0));
    how.resolve = RESOLVE_NO_MAGICLINKS;
    UniqueFd opened(kernel_open(AT_FDCWD, path.c_str(), how));
    if (opened) return opened;
    // ELOOP is a link at the end refused, a chain of links too long or a process link refused:
    // the walk tells which.
    if (errno != ELOOP) return fail(open_failure_text(errno));
  }
  std::vector<std::string> pending;
  push_names(pending, path.native());
  UniqueFd start = TRY(open_folder(AT_FDCWD, path.is_absolute() ? "/" : "."));
  return walk(std::move(start), std::move(pending), Scope::anywhere, links, goal);
}

}  // namespace

Result<UniqueFd> open_user_path(const std::filesystem::path& path, Links links, Resolution resolution) {
  return open_anywhere(path, links, resolution, Goal::file);
}

Result<UniqueFd> open_user_folder(const std::filesystem::path& path, Resolution resolution) {
  return open_anywhere(path, Links::follow, resolution, Goal::folder);
}

Result<UniqueFd> open_user_path_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                                        Links links, Resolution resolution) {
  TRY(components_beneath(relative));  // a relative path that leaves is refused before base is looked at
  const UniqueFd folder = TRY(open_user_folder(base, resolution));
  return open_user_path_beneath(folder, relative, links, resolution);
}

Result<UniqueFd> open_user_path_beneath(const UniqueFd& base, const std::filesystem::path& relative, Links links,
                                        Resolution resolution) {
  const std::vector<std::string> names = TRY(components_beneath(relative));
  // The walk moves its own descriptor along; the caller keeps holding base.
  UniqueFd folder(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder) return fail(os_error_text(errno));
  if (use_kernel(resolution)) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : "/") + name;
    open_how how {};
    how.flags = static_cast<uint64_t>(kReadFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == Links::refuse ? RESOLVE_NO_SYMLINKS : 0);
    UniqueFd file(kernel_open(folder.get(), joined.c_str(), how));
    if (file) return file;
    // Following links, ELOOP is a chain of links too long or circular, and says so itself.
    if (errno == ELOOP && links == Links::refuse) return fail(std::string(kLinkOnPathRefusal));
    if (errno == EXDEV) return fail(std::string(kOutsideFolderRefusal));
    return fail(open_failure_text(errno));
  }
  return walk(std::move(folder), std::vector<std::string>(names.rbegin(), names.rend()), Scope::beneath, links);
}

}  // namespace common
