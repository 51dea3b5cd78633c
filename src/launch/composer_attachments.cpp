#include "launch/composer_attachments.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace composer_attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolder = "composer-attachments";

bool is_kept_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// The base64 text of the attachment: after the comma of a "data:...;base64," header, else all of it.
std::string_view payload_of(std::string_view data) {
  const size_t comma = data.find(',');
  if (comma != std::string_view::npos && comma >= 5 && data.starts_with("data:") &&
      data.substr(0, comma).find(";base64") != std::string_view::npos)
    return data.substr(comma + 1);
  return data;
}

Result<std::string> decode_within_limit(std::string_view data_base64) {
  const std::string_view payload = common::utf8::trim(payload_of(data_base64));
  auto not_base64 = [](const std::string& fault) { return fail("Attachment data is not valid base64: " + fault); };
  // The length a valid payload decodes to is known from its size: an oversized one is only
  // checked (a base64 fault still comes first), never decoded into memory.
  if (common::base64::decoded_length_if_valid(payload) > kMaxAttachmentBytes) {
    if (auto checked = common::base64::check(payload); !checked) return not_base64(checked.error());
    return fail("Attachment is too large. Maximum supported size is " +
                std::to_string(kMaxAttachmentBytes / (1024 * 1024)) + " MB.");
  }
  auto bytes = common::base64::decode(payload);
  if (!bytes) return not_base64(bytes.error());
  return std::move(*bytes);
}

// Makes dir/name a directory unless it is one; a symbolic link there is refused (ELOOP) rather
// than followed, so nothing is created or written outside dir.
Status make_real_subdirectory(const fs::path& dir, const std::string& name) {
  const fs::path path = dir / name;
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return fail(common::last_os_error_text());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(common::last_os_error_text());
  if (S_ISLNK(st.st_mode)) return fail(common::os_error_text(ELOOP));
  if (!S_ISDIR(st.st_mode)) return fail(common::os_error_text(ENOTDIR));
  return {};
}

}  // namespace

std::string sanitize_segment(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = common::utf8::trim(text);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    // A character of any encoded length becomes one "_": its continuation bytes add nothing.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    out += is_kept_ascii(c) ? c : '_';
  }
  const size_t first = out.find_first_not_of('.');
  if (first == std::string::npos) return std::string(fallback);
  return out.substr(first, out.find_last_not_of('.') - first + 1);
}

Result<SavedComposerAttachment> save_composer_attachment(const app::AppHandle& app, std::string_view workspace_id,
                                                         std::string_view attachment_id, std::string_view filename,
                                                         std::string_view data_base64) {
  const std::string workspace = sanitize_segment(workspace_id, "workspace");
  const std::string attachment = sanitize_segment(attachment_id, "attachment");
  const std::string file_name = sanitize_segment(filename, "attachment.bin");

  const std::string bytes = TRY(decode_within_limit(data_base64));

  const fs::path& cache_dir = app.dirs().cache_dir;
  if (cache_dir.empty()) return fail("Could not resolve app cache dir: no cache directory is known");

  // Each failure names the folder or file it was about.
  auto shown = [](const fs::path& path) { return common::utf8::decode_lossy(path.native()); };
  const fs::path root = cache_dir / kFolder;
  auto cannot_create = [&](const fs::path& dir, const std::string& why) {
    return fail("Could not create attachment cache directory: " + shown(dir) + ": " + why);
  };
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return cannot_create(root, common::os_error_text(ec));
  if (auto made = make_real_subdirectory(root, workspace); !made) return cannot_create(root / workspace, made.error());
  if (auto made = make_real_subdirectory(root / workspace, attachment); !made)
    return cannot_create(root / workspace / attachment, made.error());

  const fs::path file = root / workspace / attachment / file_name;
  if (auto written = common::write_file_atomically(file, bytes); !written)
    return fail("Could not write attachment cache file: " + shown(file) + ": " + written.error());
  return SavedComposerAttachment{common::utf8::decode_lossy(file.native()), bytes.size()};
}

}  // namespace composer_attachments
