// Runtime archives: unpacking a gzip-compressed tar archive into a staging directory, the
// install-tree fingerprint that proves an unpacked tree is the one published, and the reproducible
// archive writer the packing tool uses.
//
// Install-tree fingerprint: SHA-256 (64 lower-case hex characters) of one record per entry, entries
// sorted component by component (a/b before a.b). A record is the relative path as a field (u64
// big-endian length, then the bytes), then either "symlink" and the link target as a field, or
// "file", the size as u64 big-endian, and the content. Directories, the marker
// ".quillbay-runtime-ok" at the top and the caller's skip list add nothing; any other kind of entry
// is an error.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "runtime_env/sha256.h"

struct archive;

namespace runtime_archive {

// The marker file an install directory holds once verified; the fingerprint leaves it out.
inline constexpr std::string_view kInstallMarker = ".quillbay-runtime-ok";

// Appends one field (length as u64 big-endian, then the bytes) to a running SHA-256.
void update_fingerprint_field(managed_runtime::Sha256& hasher, std::string_view bytes);

// The fingerprint of the tree at root. skip_list holds relative paths matched against the whole
// relative path of an entry (so only at the top for plain names). Errors: "Could not inspect runtime
// tree: {}", "Managed runtime path is not valid UTF-8: {}", "Could not read managed runtime symlink
// {}: {}", "Could not inspect managed runtime file {}: {}", "Could not open managed runtime file {}:
// {}", "Could not fingerprint managed runtime file {}: {}", "Managed runtime contains unsupported
// entry type: {}".
Result<std::string> install_tree_sha256(const std::filesystem::path& root, std::span<const std::string_view> skip_list);

// True when a component of the path is ".DS_Store" or begins with "._" (macOS archivers' files).
bool is_apple_metadata_path(std::string_view path);

// Unpacks every entry of an open tar archive into destination (an existing directory), except Apple
// metadata paths. Root and "." components are ignored (/bin/node is written as bin/node); an entry
// with a ".." component is passed over. Refused with "Could not unpack runtime archive: {}": a parent
// that resolves outside destination through a symbolic link, a hard link whose target is not a
// regular file inside destination, devices, FIFOs and sockets. Regular files keep their permission
// bits without set-uid, set-gid and sticky; owners, times and extended attributes are never restored;
// an existing entry in the way is replaced, never written through. Reader failures: "Could not read
// runtime archive entry: {}", "Invalid path in runtime archive: {}".
Status unpack_archive_skipping_apple_metadata(struct archive* reader, const std::filesystem::path& destination);

// Opens a gzip-compressed tar file and unpacks it as above. Opening failure: "Could not read runtime
// archive entries: {}".
Status unpack_runtime_archive_file(const std::filesystem::path& archive_file, const std::filesystem::path& destination);

// Writes the tree at root as a gzip-compressed tar file that is the same byte for byte whenever the
// tree is: entries sorted, times zero, owner and group 0 without names, permissions normalised to
// 0755 (directories, executables) or 0644, gzip without name or time. The file is written beside out and renamed into place.
Status write_reproducible_archive(const std::filesystem::path& root, const std::filesystem::path& out);

}  // namespace runtime_archive
