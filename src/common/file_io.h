// Whole-file reads and crash-safe whole-file writes, with the operating system's error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace common {

// The file's bytes; fails with the OS error text (reading a directory fails with EISDIR's text).
// Only a regular file is read (links followed): a pipe, socket or device is opened without waiting
// and refused unread with kNotRegularRefusal, so nothing put in a file's place can hold the caller.
// Unbounded, and a kernel pseudo file (/proc/self/status) is read too: for the application's own
// files. A file someone else chose the content of is read by read_regular_file_bounded below.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The file as UTF-8 text; invalid UTF-8 fails with "stream did not contain valid UTF-8".
Result<std::string> read_file_text(const std::filesystem::path& path);

// Whether a symbolic link at the path is followed to the file it names or refused.
enum class Links { refuse, follow };

// A regular file of a user's, opened for reading: a symbolic link at the path is refused, not
// followed (unless Links::follow is asked for), and so is anything that is not a user's regular
// file, before a byte is read: a device such as /dev/zero, a pipe, a socket, and a file of a
// kernel pseudo file system (procfs, sysfs, debugfs, cgroup and their kind: /proc/self/environ,
// /proc/kmsg), whose content is the system's state and whose reads may wait. No path is followed
// through the kernel's process links (/proc/self/fd/1, /proc/self/cwd, /proc/<pid>/root, and
// /dev/fd/N, which leads there), which reach any open file of a process, this application's own
// output and database among them: such a path is refused as kNotRegularRefusal. Opening never
// waits. Closed on destruction.
//
// Paths are resolved by the kernel in one step (openat2) where this process may ask for it, and
// otherwise by a walk of one folder at a time (common/user_path_open.h: a kernel older than 5.6,
// or a system-call filter that refuses the call, as some container runtimes' do).
class RegularFile {
 public:
  // Fails with the OS text (nothing there, no permission, a folder: "Is a directory (os error 21)"),
  // kSymbolicLinkRefusal, kNotRegularRefusal or kNulByteMessage. With Links::follow, a link is
  // followed and the file it leads to held to the same rules; links on the way to the last name
  // are followed either way.
  static Result<RegularFile> open(const std::filesystem::path& path, Links links);
  static Result<RegularFile> open(const std::filesystem::path& path) { return open(path, Links::refuse); }
  // The same by the walk, as open goes where the kernel may not resolve paths itself.
  static Result<RegularFile> open_by_walk(const std::filesystem::path& path, Links links);

  // The file at relative beneath the folder base, held to open's rules, reached without leaving
  // base, in one step of the kernel's (openat2 with RESOLVE_BENEATH): a folder on the way swapped
  // for a link meanwhile cannot lead the open elsewhere. With Links::refuse no symbolic link is
  // followed at any component (kLinkOnPathRefusal). With Links::follow a link is followed as long
  // as it leads to a place beneath base; one that would leave it, a relative link climbing above
  // base or any absolute link (even one naming a file inside), is refused as kOutsideFolderRefusal.
  // Where the kernel may not resolve paths the walk stands in, which follows no link even when
  // Links::follow is asked for. relative is taken lexically ("a/../b" is "b"); base itself may be
  // reached through links, never through the kernel's process links (kNotRegularRefusal). Fails as open does, or with kLinkOnPathRefusal,
  // kOutsideFolderRefusal (also when relative is absolute or climbs above base), or kNulByteMessage.
  static Result<RegularFile> open_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                                          Links links = Links::refuse);
  // The same beneath a folder the caller holds open (open_user_folder), so that the file is looked
  // for in that very folder whatever its path leads to by now.
  static Result<RegularFile> open_beneath(const UniqueFd& base, const std::filesystem::path& relative,
                                          Links links = Links::refuse);
  // The same by the walk, one folder at a time, each opened relative to the one before without
  // following a link: what open_beneath does where the kernel may not resolve paths itself.
  static Result<RegularFile> open_beneath_by_walk(const std::filesystem::path& base,
                                                  const std::filesystem::path& relative);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }  // when opened
  // Whether the entry at path (a link there not followed) is this very file.
  bool is_same_file(const std::filesystem::path& path) const;

 private:
  RegularFile(int fd, uint64_t size, uint64_t device, uint64_t inode)
      : fd_(fd), size_(size), device_(device), inode_(inode) {}
  // The opened descriptor kept when it is a user's regular file, else closed and refused.
  static Result<RegularFile> kept_if_regular(Result<UniqueFd> opened);
  int fd_;
  uint64_t size_;
  uint64_t device_;
  uint64_t inode_;
};

inline constexpr std::string_view kSymbolicLinkRefusal = "the path is a symbolic link, which is not followed";
inline constexpr std::string_view kNotRegularRefusal = "the path is not a regular file";
inline constexpr std::string_view kLinkOnPathRefusal =
    "the path is, or passes through, a symbolic link, which is not followed";
inline constexpr std::string_view kOutsideFolderRefusal = "the path leads outside its folder";

// The one reader of a file that someone else chose the content of: a file in a user's repository
// or an agent's worktree (skills, worktree settings, ignore and env files, artifacts, attachments).
// Only a user's regular file is read (RegularFile's rules), opened without waiting (a pipe put in
// its place never holds the caller) and checked before a byte is read, and only up to max_bytes,
// so a link to /dev/zero, /proc/self/environ or a huge file costs nothing. Fails with the OS text (nothing there, no permission, a folder:
// "Is a directory (os error 21)"), kSymbolicLinkRefusal (links refused only), kNotRegularRefusal,
// or "the file is larger than {max_bytes} bytes" (also when it grows past the bound while read).
// The texts name no path: the caller says which file it was reading.
Result<std::string> read_regular_file_bounded(const std::filesystem::path& path, size_t max_bytes,
                                              Links links = Links::refuse);
// The same read of a file already opened (by RegularFile::open_beneath), from where it stands.
Result<std::string> read_regular_file_bounded(const RegularFile& file, size_t max_bytes);

// Whether a failure of read_regular_file_bounded or copy_regular_file_bounded is the size bound's
// refusal.
bool is_size_refusal(std::string_view error);

// Copies the source, read by read_regular_file_bounded's rules and bound, to a new file at target
// (created with mode 0666 less the umask; an existing file or link there fails with EEXIST's text),
// a chunk at a time. On any failure (the source's texts as above, the target's OS text) nothing is
// left at target.
Status copy_regular_file_bounded(const std::filesystem::path& source, const std::filesystem::path& target,
                                 uint64_t max_bytes, Links links = Links::refuse);
// The same copy of a file already opened (by RegularFile::open_beneath), from where it stands.
Status copy_regular_file_bounded(const RegularFile& source, const std::filesystem::path& target, uint64_t max_bytes);

// The application's own folders hold prompts, agent output, logs and logins: only their owner may
// enter them. Creates dir (and missing parents, as the file-creation mask leaves them) and gives it
// mode 0700; an existing folder of this user is narrowed to 0700 too. A symbolic link at dir is left
// as it is. Fails with the OS text when dir cannot be created.
Status make_private_dir(const std::filesystem::path& dir);

// Narrows an existing regular file of this user (not a link) to its owner's bits (0600 for a
// plain file); anything else, or nothing there, is left alone.
void narrow_private_file(const std::filesystem::path& file);

// A file system failure as users read it: the step and the path ahead of the cause,
// "Could not {doing} {path}: {why}" ("Could not write the graph snapshot /d/v2-w.json: Read-only
// file system (os error 30)"). Path bytes that are not UTF-8 show as U+FFFD.
std::string path_failure(std::string_view doing, const std::filesystem::path& path, std::string_view why);

// Creates dir and any missing parents (mode 0777 less the umask); an existing folder is success.
// Fails with "Could not create the folder {dir}: {OS text}".
Status create_folders(const std::filesystem::path& dir);

// Replaces the file's content in one step: writes a temporary file in the same folder, flushes it
// to disk and renames it over the path, so a crash leaves either the old or the new content, never
// a truncated file. An existing file's permission bits are kept. Fails with the OS error text;
// whatever fails, no temporary file is left behind.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);
// The same for the file name in the folder open as `folder` (a descriptor of the caller's, kept
// open): every step goes through the descriptor, never through the folder's path again.
Status write_file_atomically_at(int folder, const std::filesystem::path& name, std::string_view content);

}  // namespace common
