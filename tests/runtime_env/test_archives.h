// Small runtime archives made by the tests, with any entry the tar format can hold (metadata names,
// traversal paths, links out of the tree, FIFOs, devices, set-uid bits), plus the digests an install
// expects of them.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime_env/runtime_archive.h"
#include "runtime_env/sha256.h"

namespace test_archives {

struct Entry {
  enum Kind { file, dir, symlink, hardlink, fifo, chardev } kind = file;
  std::string path;
  std::string content;  // file content, or the link target
  unsigned mode = 0644;
};

inline Entry file(std::string path, std::string content, unsigned mode = 0644) {
  return {Entry::file, std::move(path), std::move(content), mode};
}
inline Entry exe(std::string path, std::string content = "#!/bin/sh\necho ok\n") {
  return {Entry::file, std::move(path), std::move(content), 0755};
}
inline Entry dir(std::string path) { return {Entry::dir, std::move(path), {}, 0755}; }
inline Entry soft_link(std::string path, std::string target) { return {Entry::symlink, std::move(path), std::move(target), 0777}; }
inline Entry hard_link(std::string path, std::string target) { return {Entry::hardlink, std::move(path), std::move(target), 0644}; }
inline Entry fifo(std::string path) { return {Entry::fifo, std::move(path), {}, 0644}; }
inline Entry chardev(std::string path) { return {Entry::chardev, std::move(path), {}, 0644}; }

// Writes the entries, in the order given, as a gzip-compressed tar file.
inline void write_tar_gz(const std::filesystem::path& out, const std::vector<Entry>& entries) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> w(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(w.get());
  archive_write_add_filter_gzip(w.get());
  if (archive_write_open_filename(w.get(), out.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write archive");
  for (const Entry& e : entries) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> ae(archive_entry_new(), archive_entry_free);
    archive_entry_copy_pathname(ae.get(), e.path.c_str());
    archive_entry_set_perm(ae.get(), e.mode);
    archive_entry_set_size(ae.get(), 0);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(ae.get(), AE_IFREG);
        archive_entry_set_size(ae.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::dir: archive_entry_set_filetype(ae.get(), AE_IFDIR); break;
      case Entry::symlink:
        archive_entry_set_filetype(ae.get(), AE_IFLNK);
        archive_entry_copy_symlink(ae.get(), e.content.c_str());
        break;
      case Entry::hardlink:
        archive_entry_set_filetype(ae.get(), AE_IFREG);
        archive_entry_copy_hardlink(ae.get(), e.content.c_str());
        break;
      case Entry::fifo: archive_entry_set_filetype(ae.get(), AE_IFIFO); break;
      case Entry::chardev:
        archive_entry_set_filetype(ae.get(), AE_IFCHR);
        archive_entry_set_rdev(ae.get(), makedev(1, 3));
        break;
    }
    if (archive_write_header(w.get(), ae.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(w.get()));
    if (e.kind == Entry::file && !e.content.empty()) archive_write_data(w.get(), e.content.data(), e.content.size());
  }
  archive_write_close(w.get());
}

inline std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  managed_runtime::Sha256 h;
  h.update(bytes.str());
  return h.hex_digest();
}

// Random, incompressible bytes (a fixed seed: the same every run).
inline std::string noise(size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace test_archives
