// Reaching the file a path names when someone else chose the path's links: a user's repository or
// an agent's worktree. The one way file_io's RegularFile opens such a file, and the way such a
// folder is held (open_user_folder); the rest is not for direct use.
//
// No path is ever followed through the kernel's process links (/proc/<pid>/fd/N, /proc/<pid>/cwd,
// /proc/<pid>/root and their kind, reached directly or through a link such as /dev/fd): they lead
// into any process's open files, this application's own output and database among them. Where the
// kernel resolves paths under rules (openat2, Linux 5.6 and later) it refuses them itself
// (RESOLVE_NO_MAGICLINKS); the walk that stands in for it refuses any folder or link on procfs.
#pragma once

#include <filesystem>
#include <string>

#include "common/file_io.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace common {

// How a path is resolved: by the kernel in one step where this process may ask for it, else by
// the walk; or by the walk in any case (what the process does where it may not).
enum class Resolution { kernel_when_allowed, walk };

// Whether this process may have the kernel resolve a path under rules: whether a harmless openat2
// call that any kernel with it grants works. No on a kernel without openat2, and none where a
// system-call filter refuses it, whatever it answers (a container runtime's EPERM, or EACCES,
// EINVAL, ...). Decided on first use and kept for the process's life; only a failure for want of
// descriptors or memory is asked again next time (the walk serves meanwhile).
bool kernel_resolves_paths();

// An open's failure as a reader reports it: a socket, or a device with no driver behind it, cannot
// be opened at all (ENXIO, ENODEV), and is refused as what it is, kNotRegularRefusal; otherwise the
// OS text.
std::string open_failure_text(int err);

// Opens path for reading (O_RDONLY, O_NONBLOCK so that a pipe does not wait for a writer,
// O_NOCTTY, close-on-exec), resolved from the working folder (when relative) as the system would,
// but never through the kernel's process links (kNotRegularRefusal). A link at the end is followed
// with Links::follow and refused otherwise (kSymbolicLinkRefusal); links on the way are followed.
// The walk reads each link itself and walks its target, at most 40 links in all. What was opened
// is not judged: it may be a folder, a device, a pipe or a kernel file. Fails with the OS text
// (ELOOP's for a chain of links too long), kNotRegularRefusal, kSymbolicLinkRefusal or
// kNulByteMessage.
Result<UniqueFd> open_user_path(const std::filesystem::path& path, Links links, Resolution resolution);

// Holds the folder path names (O_PATH), resolved as open_user_path resolves a path, links at the
// end followed, but never through the kernel's process links (kNotRegularRefusal): a repository
// given as /proc/self/cwd or /proc/<pid>/root/... is not the application's own working folder or
// another process's files. Fails with the OS text (ENOTDIR's for what is no folder),
// kNotRegularRefusal or kNulByteMessage.
Result<UniqueFd> open_user_folder(const std::filesystem::path& path, Resolution resolution);

// Opens relative beneath the folder base for reading as above, without leaving base: the kernel's
// one step (RESOLVE_BENEATH) holds the whole resolution there, so a folder on the way swapped for a
// link meanwhile cannot lead the open elsewhere. With Links::refuse no link is followed at any
// component (kLinkOnPathRefusal); with Links::follow a link is followed while it leads to a place
// beneath base; one that would leave it, a relative link climbing above base or any absolute link
// (even one naming a file inside), is refused (kOutsideFolderRefusal). The walk, one folder at a
// time each opened from the one before, follows no link even with Links::follow
// (kLinkOnPathRefusal). relative is taken lexically ("a/../b" is "b"); base is held as open_user_folder
// holds it. Fails with the OS text, kLinkOnPathRefusal, kOutsideFolderRefusal (also when
// relative is absolute or climbs above base), kNotRegularRefusal (the walk meets procfs) or
// kNulByteMessage.
Result<UniqueFd> open_user_path_beneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                                        Links links, Resolution resolution);
// The same beneath a folder already held (by open_user_folder): the one folder the caller checked,
// whatever its path leads to by now.
Result<UniqueFd> open_user_path_beneath(const UniqueFd& base, const std::filesystem::path& relative, Links links,
                                        Resolution resolution);

}  // namespace common
