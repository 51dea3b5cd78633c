// The file operations that build per-profile runtime homes: the restricted writer for files that
// hold or sit beside credentials, removal and copying that never follow a final link, and the path
// comparison used to tell a profile's own home from the user's global one.
//
// Errors name the path in display form and the system's wording ("No such file or directory
// (os error 2)"); each operation stops at its first failure and leaves what it did on disk.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace login_profiles {

// Writes bytes to path with permission bits 0600: an existing file is made 0600 first ("failed to
// restrict {}: {}"), then opened for writing (created 0600, truncated; "failed to open {}: {}"),
// written ("failed to write {}: {}") and flushed to stable storage ("failed to sync {}: {}"). A
// link at path is never followed: opening it fails.
Status write_restricted_file(const std::filesystem::path& path, std::string_view bytes);

// Removes what is at path without following a final link: a folder with everything in it, a file
// or a link as one entry; a missing path is success. "failed to remove stale {}: {}".
Status remove_path_if_exists(const std::filesystem::path& path);

// Copies source to destination without following a final link: a folder recursively in listing
// order, a link as a link with the same target text, a file with its contents and permission bits
// (its parent created first). Texts: "failed to inspect {}: {}", "failed to create {}: {}",
// "failed to read {}: {}", "failed to read folder entry under {}: {}", "failed to read symlink
// {}: {}", "failed to copy symlink {} to {}: {}", "failed to copy {} to {}: {}".
Status copy_path(const std::filesystem::path& source, const std::filesystem::path& destination);

// True when the paths are equal component by component, or both resolve to the same canonical
// path; false otherwise, also when either does not exist.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Makes path a real folder (parents created): a link or a file standing there is removed first, so
// that what is written below it stays below it. "failed to remove stale {}: {}", "{prefix}{}".
Status ensure_real_folder(const std::filesystem::path& path, std::string_view create_failure_prefix);

}  // namespace login_profiles
