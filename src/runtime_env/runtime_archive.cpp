/*
 * Fingerprints, unpacks and packs directory trees. Fingerprinting and packing both start from
 * sorted_tree, so their results do not depend on the order in which the file system lists names.
 * Unpacking advances a libarchive reader header by header and hands each entry to an Unpacker,
 * which finds the real parent directory, clears the leaf and creates the entry. The reader is a
 * shared cursor, so a file's data has to be read before the next header is requested. The first
 * failure ends an operation and travels back as text; a failed unpack leaves what it had already
 * written for the caller to remove.
 */
#include "runtime_env/runtime_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "common/os_error.h"
#include "common/utf8.h"
#include "process/path_text.h"

namespace runtime_archive {

namespace fs = std::filesystem;

namespace {

// Serves as the buffer size for fingerprinting and packing, and as the block size libarchive reads
// the archive file with.
constexpr size_t kReadChunk = 65536;

// ---- Walking a tree -------------------------------------------------------------------------

enum class EntryKind { directory, file, symlink, other };

// The kind describes the entry itself: a link to a directory is a symlink here and is not
// descended into.
struct TreeEntry {
  std::string rel;  // relative to the root, "/"-separated
  EntryKind kind;
};

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

// Collects every entry below dir (not following links) into out; fails with the OS error text
// naming the path.
Status walk_into(const std::string& dir, const std::string& rel_prefix, std::vector<TreeEntry>& out) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return fail("IO error for operation on " + dir + ": " + common::last_os_error_text());
  // Closes the directory on the early error returns inside the loop as well as on the normal path.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(handle, ::closedir);
  std::vector<std::pair<std::string, EntryKind>> children;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared here and again after each child, because lstat or an allocation in the loop body may
  // have changed it.
  errno = 0;
  while (dirent* d = ::readdir(handle)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (d->d_type) {
      case DT_DIR: kind = EntryKind::directory; break;
      case DT_REG: kind = EntryKind::file; break;
      case DT_LNK: kind = EntryKind::symlink; break;
      // Some file systems do not report the type in the directory entry, so it is looked up with
      // lstat, which does not follow a link.
      case DT_UNKNOWN: {
        struct stat st {};
        std::string full = dir + "/" + std::string(name);
        if (::lstat(full.c_str(), &st) != 0)
          return fail("IO error for operation on " + full + ": " + common::last_os_error_text());
        kind = kind_of_mode(st.st_mode);
        break;
      }
      default: kind = EntryKind::other;
    }
    children.emplace_back(std::string(name), kind);
    errno = 0;
  }
  if (errno != 0) return fail("IO error for operation on " + dir + ": " + common::last_os_error_text());
  // The names are already copied, so the handle is closed before descending. Recursion therefore
  // holds one open directory at a time, however deep the tree is.
  guard.reset();
  for (auto& [name, kind] : children) {
    std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    // The directory itself is recorded before its contents; the final order comes from the sort in
    // sorted_tree.
    out.push_back({rel, kind});
    if (kind == EntryKind::directory) TRY(walk_into(dir + "/" + name, rel, out));
  }
  return {};
}

// Component-by-component order: "/" sorts before every other byte, so a/b comes before a.b and a
// path comes right after its prefix directory.
bool component_order(const std::string& a, const std::string& b) {
  // In plain byte order "." (46) sorts before "/" (47), which would put a.b ahead of a/b. Here "/"
  // maps to 0 and "." to 47, so a/b comes first. Taking the byte as unsigned keeps values from 128
  // up after ASCII. Changing this order changes both fingerprints and packed archives.
  auto key = [](unsigned char c) { return c == '/' ? 0 : static_cast<int>(c) + 1; };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ka = key(a[i]), kb = key(b[i]);
    if (ka != kb) return ka < kb;
  }
  return a.size() < b.size();
}

// Follows a link at the root itself, unlike links below it. A root that exists but is not a
// directory gives an empty list, not an error; a missing root fails.
Result<std::vector<TreeEntry>> sorted_tree(const fs::path& root) {
  std::vector<TreeEntry> entries;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0)
    return fail("IO error for operation on " + path_text::lossy(root) + ": " + common::last_os_error_text());
  if (S_ISDIR(st.st_mode)) TRY(walk_into(root.native(), "", entries));
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return component_order(a.rel, b.rel); });
  return entries;
}

void append_u64(managed_runtime::Sha256& hasher, uint64_t value) {
  unsigned char bytes[8];
  // Fills from the last byte backwards, so the most significant byte comes first on any machine:
  // 258 becomes six zero bytes, then 1, then 2.
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  hasher.update(bytes, sizeof bytes);
}

Result<std::string> read_link_text(const fs::path& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(common::last_os_error_text());
    // readlink cuts a long target short without saying so, and a full buffer may mean just that. A
    // target of exactly 256 bytes is therefore read again with 512; only a result shorter than the
    // buffer is accepted as complete.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Adds the "file" tag, the size and the content, following the path field the caller has already
// added. The buffer belongs to the caller so that one allocation serves the whole tree; it must
// not be empty, or the first read would look like the end of the file.
Status hash_file(managed_runtime::Sha256& hasher, const fs::path& path, std::vector<char>& buffer) {
  auto shown = [&] { return path_text::lossy(path); };
  // O_NOFOLLOW makes the open fail if the last component has become a link since the tree was
  // listed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::string error = common::last_os_error_text();
    return fail("Could not open managed runtime file " + shown() + ": " + error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string error = common::last_os_error_text();
    ::close(fd);
    return fail("Could not inspect managed runtime file " + shown() + ": " + error);
  }
  hasher.update("file", 4);
  append_u64(hasher, static_cast<uint64_t>(st.st_size));
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = common::last_os_error_text();
      ::close(fd);
      return fail("Could not fingerprint managed runtime file " + shown() + ": " + error);
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

// The length in front keeps neighbouring fields apart: "ab" then "c" hashes differently from "a"
// then "bc".
void update_fingerprint_field(managed_runtime::Sha256& hasher, std::string_view bytes) {
  append_u64(hasher, bytes.size());
  hasher.update(bytes);
}

// Adds the records in sorted order to one running hash. Directories add no record, so an empty
// directory does not change the result, and neither do permission bits.
Result<std::string> install_tree_sha256(const fs::path& root, std::span<const std::string_view> skip_list) {
  auto entries = sorted_tree(root);
  if (!entries) return fail("Could not inspect runtime tree: " + entries.error());
  managed_runtime::Sha256 hasher;
  std::vector<char> buffer(kReadChunk);
  for (const TreeEntry& entry : *entries) {
    fs::path full = root / entry.rel;
    // Checked before the marker, the skip list and the kind, so a badly encoded name is an error
    // even on a directory or other entry that would add nothing.
    if (!common::utf8::is_valid(entry.rel))
      return fail("Managed runtime path is not valid UTF-8: " + path_text::quoted(entry.rel));
    if (entry.rel == kInstallMarker) continue;
    // Each entry is matched on its own full path, so listing a directory does not leave out the
    // files inside it.
    if (std::find(skip_list.begin(), skip_list.end(), entry.rel) != skip_list.end()) continue;
    switch (entry.kind) {
      case EntryKind::directory: continue;
      case EntryKind::symlink: {
        update_fingerprint_field(hasher, entry.rel);
        hasher.update("symlink", 7);
        auto target = read_link_text(full);
        if (!target)
          return fail("Could not read managed runtime symlink " + path_text::lossy(full) + ": " + target.error());
        update_fingerprint_field(hasher, common::utf8::decode_lossy(*target));
        break;
      }
      case EntryKind::file:
        update_fingerprint_field(hasher, entry.rel);
        TRY(hash_file(hasher, full, buffer));
        break;
      case EntryKind::other:
        return fail("Managed runtime contains unsupported entry type: " + path_text::lossy(full));
    }
  }
  return hasher.hex_digest();
}

// Splits on "/" and tests each component, so "lib/._x" matches through its second one, while
// "lib/a._x" does not.
bool is_apple_metadata_path(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component == ".DS_Store" || (component.size() >= 2 && component.substr(0, 2) == "._")) return true;
    // When the last component has been handled, end equals the size, and the step past it makes
    // start larger than the size and ends the loop. A trailing "/" gives one more, empty
    // component, which matches nothing.
    start = end + 1;
  }
  return false;
}

// ---- Unpacking ------------------------------------------------------------------------------

namespace {

std::string archive_error(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "unknown archive error";
}

// The byte after the prefix must be a separator: with root /d/stage, /d/stage/lib is inside and
// /d/stage2 is not. A root of "/" already ends in one, hence the extra case. Both paths must be
// resolved beforehand, since this compares text alone.
bool inside(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

// The path's components with root and "." dropped; none when a ".." component is present.
std::optional<std::vector<std::string>> normal_components(std::string_view path) {
  // "/./bin//node" gives bin and node, "a/../b" gives none at all, and "/" gives an empty list,
  // which callers must tell apart from none.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = end + 1;
  }
  return out;
}

// Writes the entries of one archive below one root. The root must already be resolved by realpath,
// because parent_dir compares it with other realpath results. The reader is borrowed, not freed
// here, and must be positioned on the entry passed to entry().
class Unpacker {
 public:
  Unpacker(struct archive* reader, std::string root) : reader_(reader), root_(std::move(root)) {}

  Status entry(struct archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (!raw) return fail("Invalid path in runtime archive: the entry has no path");
    std::string_view path = raw;
    // An entry passed over here or below needs no reading: libarchive skips its unread data when
    // the next header is requested.
    if (is_apple_metadata_path(path)) return {};
    auto components = normal_components(path);
    if (!components || components->empty()) return {};  // "..": passed over; the root itself: nothing to do
    auto written = write(e, *components);
    if (!written) return fail("Could not unpack runtime archive: " + std::string(path) + ": " + written.error());
    return {};
  }

 private:
  // The real directory that the parent components lead to, created where missing; refuses a
  // parent that resolves outside the destination.
  Result<std::string> parent_dir(const std::vector<std::string>& components, size_t count, bool create) {
    // Stays a link-free path at or below the root at every step, so the leaf the caller appends
    // lies in a directory that has been checked.
    std::string current = root_;
    for (size_t i = 0; i < count; ++i) {
      std::string next = current + "/" + components[i];
      struct stat st {};
      // lstat shows a link as a link; stat would follow it and hide the case that needs the
      // containment check.
      if (::lstat(next.c_str(), &st) != 0) {
        // Hard link targets are looked up with create off, so a missing parent is an error there
        // instead of leaving an empty directory behind.
        if (errno != ENOENT || !create) return fail(common::last_os_error_text());
        if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return fail(common::last_os_error_text());
        current = next;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        current = next;
      } else if (S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (!::realpath(next.c_str(), resolved)) return fail("cannot resolve " + components[i] + ": " + common::last_os_error_text());
        // Links inside the tree are allowed: if lib points to lib64 under the same root, lib/x is
        // written to lib64/x. The check is on the resolved path, so chains of links are covered
        // too.
        if (!inside(root_, resolved)) return fail("its parent directory resolves outside the destination");
        struct stat target {};
        if (::stat(resolved, &target) != 0 || !S_ISDIR(target.st_mode)) return fail("a parent is not a directory");
        // Goes on from the resolved path, so the components that follow are not reached through
        // the link again.
        current = resolved;
      } else {
        return fail("a parent is not a directory");
      }
    }
    return current;
  }

  // Removes a non-directory entry in the way of a new one, so nothing is written through a link.
  Status clear_leaf(const std::string& leaf, bool keep_directory) {
    struct stat st {};
    // Nothing found counts as a clear way.
    if (::lstat(leaf.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
      if (keep_directory) return {};
      return fail("a directory is in the way");
    }
    // unlink removes a link itself and leaves its target alone.
    if (::unlink(leaf.c_str()) != 0) return fail(common::last_os_error_text());
    return {};
  }

  Status write(struct archive_entry* e, const std::vector<std::string>& components) {
    // The parent comes first, because the leaf path is built on its resolved form. Directories the
    // archive does not list are created on the way.
    std::string parent = TRY(parent_dir(components, components.size() - 1, true));
    std::string leaf = parent + "/" + components.back();
    mode_t perms = archive_entry_perm(e) & 0777;  // set-uid, set-gid and sticky are dropped
    // Tested before the file type, since a hard link entry refers to data unpacked earlier and
    // must not be written as a file of its own.
    if (const char* hardlink = archive_entry_hardlink(e)) return write_hardlink(hardlink, leaf);
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: return write_file(leaf, perms);
      case AE_IFDIR: {
        TRY(clear_leaf(leaf, true));
        // The mode here is provisional. The chmod below is not reduced by the umask and also
        // reaches a directory that already exists, such as one parent_dir made with 0755. An entry
        // mode of 0555 ends up as 0755.
        if (::mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) return fail(common::last_os_error_text());
        // The owner keeps full access so that later entries can be written and the tree removed.
        if (::chmod(leaf.c_str(), perms | 0700) != 0) return fail(common::last_os_error_text());
        return {};
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        if (!target) return fail("symbolic link without a target");
        TRY(clear_leaf(leaf, false));
        // The target text is stored as given, without being resolved. parent_dir checks where the
        // link leads if a later entry goes through it.
        if (::symlink(target, leaf.c_str()) != 0) return fail(common::last_os_error_text());
        return {};
      }
      case AE_IFIFO: return fail("named pipes are not allowed");
      case AE_IFSOCK: return fail("sockets are not allowed");
      case AE_IFCHR:
      case AE_IFBLK: return fail("device files are not allowed");
      default: return fail("unsupported entry type");
    }
  }

  // The target is a path within the archive, so it goes through the same component and parent
  // checks as an entry. It must have been unpacked already, which means it has to come earlier in
  // the archive.
  Status write_hardlink(std::string_view target_path, const std::string& leaf) {
    auto components = normal_components(target_path);
    if (!components || components->empty()) return fail("hard link target " + std::string(target_path) + " is outside the destination");
    auto parent = parent_dir(*components, components->size() - 1, false);
    if (!parent) return fail("hard link target " + std::string(target_path) + ": " + parent.error());
    std::string target = *parent + "/" + components->back();
    struct stat st {};
    // lstat rejects a target that is itself a symbolic link, even one that points to a regular
    // file.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail("hard link target " + std::string(target_path) + " is not a regular file in the archive");
    // An entry linked to itself must stop here: clear_leaf would delete the very file that is to
    // be linked.
    if (target == leaf) return {};
    TRY(clear_leaf(leaf, false));
    if (::link(target.c_str(), leaf.c_str()) != 0) return fail(common::last_os_error_text());
    return {};
  }

  Status write_file(const std::string& leaf, mode_t perms) {
    TRY(clear_leaf(leaf, false));
    // After clear_leaf the name must be free, and O_EXCL fails if something has appeared there
    // meanwhile. The file stays at 0600 until its content is complete.
    int fd = ::open(leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(common::last_os_error_text());
    // Passes on the first error and reports a failing close only if all went well before, since a
    // delayed write error can surface there. Arguments are evaluated before the call, so their
    // errno text is taken before close runs.
    auto close_with = [&](Status s) -> Status {
      if (::close(fd) != 0 && s) return fail(common::last_os_error_text());
      return s;
    };
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0, end = 0;
    for (;;) {
      int r = archive_read_data_block(reader_, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // libarchive's codes fall with severity, so warnings pass and only worse results fail. The
      // other libarchive checks here draw the same line.
      if (r < ARCHIVE_WARN) return close_with(fail(archive_error(reader_)));
      const char* bytes = static_cast<const char*>(block);
      size_t done = 0;
      while (done < size) {
        // Writing at the block's own offset leaves gaps between blocks as holes. A short write
        // resumes where it stopped: if 4096 of 10000 bytes went out, the next call sends the
        // remaining 5904 from offset + 4096.
        ssize_t n = ::pwrite(fd, bytes + done, size - done, offset + static_cast<la_int64_t>(done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return close_with(fail(common::last_os_error_text()));
        }
        done += static_cast<size_t>(n);
      }
      // Tracks the furthest position any block reaches. If data stops at 4096 and an empty block
      // follows at 8192, nothing more is written but end becomes 8192, and ftruncate below extends
      // the file to it.
      end = std::max(end, offset + static_cast<la_int64_t>(size));
    }
    // A sparse file may end in a hole.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size < end && ::ftruncate(fd, end) != 0)
      return close_with(fail(common::last_os_error_text()));
    // Set through the descriptor and last, so the umask does not reduce the mode and the path is
    // not looked up again.
    if (::fchmod(fd, perms) != 0) return close_with(fail(common::last_os_error_text()));
    return close_with({});
  }

  // Borrowed from the caller; write_file reads the current entry's data through it.
  struct archive* reader_;
  std::string root_;
};

}  // namespace

Status unpack_archive_skipping_apple_metadata(struct archive* reader, const fs::path& destination) {
  char resolved[PATH_MAX];
  // Resolved once, before the first entry. Without this, a destination reached through a link
  // would make inside() reject links that stay within it. It also makes a missing destination an
  // error.
  if (!::realpath(destination.c_str(), resolved))
    return fail("Could not unpack runtime archive: " + path_text::lossy(destination) + ": " + common::last_os_error_text());
  Unpacker unpacker(reader, resolved);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return fail("Could not read runtime archive entry: " + archive_error(reader));
    TRY(unpacker.entry(entry));
  }
}

Status unpack_runtime_archive_file(const fs::path& archive_file, const fs::path& destination) {
  // Frees the reader, and with it the open archive file, on every return.
  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
  if (!reader) return fail("Could not read runtime archive entries: out of memory");
  archive_read_support_filter_gzip(reader.get());
  // Tar is the one format enabled, so libarchive does not recognise another container such as zip.
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_file.c_str(), kReadChunk) != ARCHIVE_OK)
    return fail("Could not read runtime archive entries: " + archive_error(reader.get()));
  return unpack_archive_skipping_apple_metadata(reader.get(), destination);
}

// ---- Writing --------------------------------------------------------------------------------

namespace {

// Writes to partial, while writer errors name out, the path the caller knows. It leaves the
// partial file behind on failure; write_reproducible_archive removes it.
Status write_archive_to(const fs::path& root, const fs::path& partial, const fs::path& out) {
  auto entries = sorted_tree(root);
  if (!entries) return fail("Could not read " + path_text::lossy(root) + ": " + entries.error());
  std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(), archive_write_free);
  if (!writer) return fail("Could not start archive: out of memory");
  auto check = [&](int r) -> Status {
    if (r < ARCHIVE_WARN) return fail("Could not write " + path_text::lossy(out) + ": " + archive_error(writer.get()));
    return {};
  };
  // Format, filter and options have to be set before the archive is opened. Restricted pax keeps
  // to plain ustar headers unless an entry needs more.
  TRY(check(archive_write_set_format_pax_restricted(writer.get())));
  TRY(check(archive_write_add_filter_gzip(writer.get())));
  TRY(check(archive_write_set_filter_option(writer.get(), "gzip", "timestamp", nullptr)));  // no time in the header
  TRY(check(archive_write_open_filename(writer.get(), partial.c_str())));
  std::vector<char> buffer(kReadChunk);
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  for (const TreeEntry& item : *entries) {
    fs::path full = root / item.rel;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return fail("Could not read " + path_text::lossy(full) + ": " + common::last_os_error_text());
    // One entry object serves the whole loop, so it is cleared to keep, say, the link target of
    // one item out of the next.
    archive_entry_clear(entry.get());
    archive_entry_copy_pathname(entry.get(), item.rel.c_str());
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_mtime(entry.get(), 0, 0);
    // Permissions are normalised (0755 for directories and anything executable, else 0644), so the
    // archive does not depend on the umask of the machine that packed it.
    bool executable = item.kind == EntryKind::directory || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    archive_entry_set_perm(entry.get(), executable ? 0755 : 0644);
    switch (item.kind) {
      case EntryKind::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_size(entry.get(), 0);
        TRY(check(archive_write_header(writer.get(), entry.get())));
        break;
      case EntryKind::symlink: {
        auto target = read_link_text(full);
        if (!target) return fail("Could not read " + path_text::lossy(full) + ": " + target.error());
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_copy_symlink(entry.get(), target->c_str());
        archive_entry_set_size(entry.get(), 0);
        TRY(check(archive_write_header(writer.get(), entry.get())));
        break;
      }
      case EntryKind::file: {
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A tar header comes before its data, so the size must be known before any content is
        // read.
        archive_entry_set_size(entry.get(), st.st_size);
        TRY(check(archive_write_header(writer.get(), entry.get())));
        int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail("Could not read " + path_text::lossy(full) + ": " + common::last_os_error_text());
        for (;;) {
          ssize_t n = ::read(fd, buffer.data(), buffer.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            std::string error = common::last_os_error_text();
            ::close(fd);
            return fail("Could not read " + path_text::lossy(full) + ": " + error);
          }
          if (n == 0) break;
          if (archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(n)) < 0) {
            ::close(fd);
            // The fatal code is passed in just to have check build its usual message from the
            // writer's error text.
            return check(ARCHIVE_FATAL);
          }
        }
        ::close(fd);
        break;
      }
      case EntryKind::other:
        return fail("Could not pack " + path_text::lossy(full) + ": only files, directories and links are packed");
    }
  }
  // Closed explicitly because this is where the remaining output is flushed; leaving it to the
  // deleter would lose a failure, and a truncated file would be renamed into place.
  return check(archive_write_close(writer.get()));
}

}  // namespace

Status write_reproducible_archive(const fs::path& root, const fs::path& out) {
  fs::path partial = out;
  // Appends to the file name, so x.tar.gz becomes x.tar.gz.partial in the same directory. That
  // keeps the rename within one file system, where it replaces an existing file in one step.
  partial += ".partial";
  std::error_code ec;
  auto written = write_archive_to(root, partial, out);
  if (written) {
    fs::rename(partial, out, ec);
    if (!ec) return {};
    written = fail("Could not write " + path_text::lossy(out) + ": " + common::os_error_text(ec));
  }
  // Reached after a failed write or a failed rename. The removal's own result is ignored so that
  // the first error is the one returned; an earlier file at out is left as it was.
  fs::remove(partial, ec);
  return written;
}

}  // namespace runtime_archive
