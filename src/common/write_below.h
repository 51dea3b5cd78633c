// Writing at a path below a root folder without ever leaving it. The root is the caller's own (a
// worktree); the relative path comes from elsewhere (a walk of another tree, a setting). Each folder
// on the way is opened relative to the one before it without following symbolic links, so a link
// already there, or one made meanwhile, cannot carry the write outside the root. Missing folders
// are created as real folders (mode 0777 less the umask). The root itself is opened as given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// What a write below a root came to. A refusal is no failure of the system: the path was not a
// place inside the root that may be written, and nothing was written.
struct WriteBelowOutcome {
  std::optional<std::string> refusal;  // the reason, for the log; absent when written
};

// Writes bytes to root/relative (created, or truncated when it is a regular file) and sets its
// permission bits to mode. Refused, with one of these reasons, when
//   "Refusing to write {root/relative quoted}: the path leaves {root quoted}" (relative is empty,
//     absolute, names no file or holds "..");
//   "Refusing to write {…}: {root/prefix quoted} is a symbolic link" (a folder on the way, or the
//     file itself);
//   "Refusing to write {…}: it is not a regular file".
// Fails with the operating system's error text alone (as common/file_io.h does) when the file
// system says no; callers put it in their own words.
Result<WriteBelowOutcome> write_file_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                           std::string_view bytes, std::filesystem::perms mode);

// Creates the symbolic link root/relative -> target (target stored as given, never followed).
// Refused as write_file_below is ("Refusing to link {…}: …") when the path leaves the root or a folder
// on the way is a symbolic link; an existing entry at root/relative fails with
// "File exists (os error 17)".
Result<WriteBelowOutcome> symlink_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                        const std::filesystem::path& target);

}  // namespace common
