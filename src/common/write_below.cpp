/*
 * Writes a file or makes a symbolic link below a root folder, holding each folder by descriptor so
 * that no name is looked up from the top again. place checks the relative path, walks and creates
 * its folders, and returns a Placement: the open parent folder and the last name, or a refusal.
 * Both public functions must look at the refusal first, and then act on the last name relative to
 * that parent. Refusals travel as ordinary results, system errors as failures.
 */
#include "common/write_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/os_error.h"
#include "common/quote.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace common {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return debug_quote(utf8::decode_lossy(p.native())); }

using Fd = UniqueFd;

// One operation on root/relative: its texts and the folder that holds its last component.
struct Placement {
  std::string verb;   // "write", "link"
  std::string shown;  // root/relative, quoted
  // Not open when refusal is set.
  Fd parent;
  std::string name;  // the last component
  std::optional<std::string> refusal;

  std::string refused(std::string_view why) const { return "Refusing to " + verb + " " + shown + ": " + std::string(why); }
};

// Only called after an open has failed, to tell a link from other causes. A failed lookup counts
// as no link, so the caller reports the system's error.
bool is_symlink_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folders of relative below root one by one, creating the missing ones; stops with a
// refusal at the first symbolic link.
Result<Placement> place(std::string verb, const fs::path& root, const fs::path& relative) {
  Placement p{std::move(verb), quoted(root / relative), Fd(), {}, {}};
  std::vector<std::string> names;
  bool escapes = relative.is_absolute();
  for (const fs::path& component : relative) {
    // Skips "." and the empty component a trailing slash leaves, so "a/./b/" names folder "a" and
    // entry "b".
    if (component.empty() || component == ".") continue;
    // Any ".." is refused, even in "a/../b", which would stay inside.
    if (component == "..") escapes = true;
    names.push_back(component.native());
  }
  if (escapes || names.empty()) {
    p.refusal = p.refused("the path leaves " + quoted(root));
    return p;
  }
  p.name = names.back();
  names.pop_back();

  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(os_error_text(errno));
  fs::path walked = root;
  for (const std::string& name : names) {
    walked /= name;
    int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means someone else made the entry in the meantime; the second open, again without
      // following links, decides whether it is a folder.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
      fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // Saved first, because is_symlink_at makes a system call that may overwrite errno.
      int err = errno;
      if ((err == ELOOP || err == ENOTDIR) && is_symlink_at(dir.get(), name)) {
        p.refusal = p.refused(quoted(walked) + " is a symbolic link");
        return p;
      }
      return fail(os_error_text(err));
    }
    dir = Fd(fd);
  }
  p.parent = std::move(dir);
  return p;
}

// A write may take only part of the bytes, so it goes on with the rest, and starts again when a
// signal interrupts it.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<WriteBelowOutcome> write_file_below(const fs::path& root, const fs::path& relative, std::string_view bytes,
                                           fs::perms mode) {
  Placement p = TRY(place("write", root, relative));
  if (p.refusal) return WriteBelowOutcome{p.refusal};
  // Not truncated on opening: a file that turns out not to be regular is left as it was. O_NONBLOCK
  // keeps a FIFO from holding the open.
  Fd file(::openat(p.parent.get(), p.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    int err = errno;
    if (err == ELOOP && is_symlink_at(p.parent.get(), p.name))
      return WriteBelowOutcome{p.refused(quoted(root / relative) + " is a symbolic link")};
    // ENXIO comes from a FIFO nobody reads or from a socket, EISDIR from a folder.
    if (err == ENXIO || err == EISDIR) return WriteBelowOutcome{p.refused("it is not a regular file")};
    return fail(os_error_text(err));
  }
  // Asks the open descriptor, not the path, so what is checked is what gets written. A FIFO with a
  // reader, or a device, can open without error and is caught here.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return WriteBelowOutcome{p.refused("it is not a regular file")};
  if (::ftruncate(file.get(), 0) != 0) return fail(os_error_text(errno));
  TRY(write_all(file.get(), bytes));
  // A new file starts as 0600, so others cannot open it while it is being filled. fchmod ignores
  // the umask and also sets the mode of a file that already existed.
  if (::fchmod(file.get(), static_cast<mode_t>(mode) & 07777) != 0) return fail(os_error_text(errno));
  // Some file systems report a failed write only on closing.
  if (file.close() != 0) return fail(os_error_text(errno));
  return WriteBelowOutcome{};
}

Result<WriteBelowOutcome> symlink_below(const fs::path& root, const fs::path& relative, const fs::path& target) {
  Placement p = TRY(place("link", root, relative));
  if (p.refusal) return WriteBelowOutcome{p.refusal};
  // Needs no link check on the last name: symlinkat does not follow an entry already there but
  // fails with EEXIST.
  if (::symlinkat(target.c_str(), p.parent.get(), p.name.c_str()) != 0) return fail(os_error_text(errno));
  return WriteBelowOutcome{};
}

}  // namespace common
