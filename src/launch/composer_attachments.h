// Files the user attaches in the composer: stored under the application's cache directory,
// "composer-attachments/{workspace}/{attachment}/{filename}", each segment sanitized, so that a
// message can refer to the file by path. Nothing records or removes these files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace composer_attachments {

// Decoded content above this many bytes (50 MiB) is refused; exactly this many is stored.
inline constexpr uint64_t kMaxAttachmentBytes = 52'428'800;

// The reply of "save_composer_attachment"; its JSON keys keep their snake_case spelling.
struct SavedComposerAttachment {
  std::string path;     // full path of the written file, invalid UTF-8 replaced by U+FFFD
  uint64_t size_bytes = 0;  // bytes written
};
constexpr auto describe(json_read::Tag<SavedComposerAttachment>) {
  using json_fields::field;
  using R = SavedComposerAttachment;
  return json_fields::record<R>({.name = "SavedComposerAttachment",
                                 .module_path = "composer_attachments",
                                 .keys = json_fields::Keys::as_declared},
                                field<"path">(&R::path), field<"size_bytes">(&R::size_bytes));
}
using json_fields::writer::to_json;

// One safe path segment: text trimmed of Unicode white space, every character other than an
// ASCII letter or digit, "_", "-" or "." replaced by one "_", dots trimmed from both ends; the
// fallback when nothing is left. The result never holds "/", never starts or ends with ".".
std::string sanitize_segment(std::string_view text, std::string_view fallback);

// Stores one attachment. data_base64 is canonical padded base64, bare or after a "data:...;base64,"
// header, with white space allowed around it. Checks run in this order, nothing touching the disk
// before the size check:
//   "Attachment data is not valid base64: {decoder's description}"
//   "Attachment is too large. Maximum supported size is 50 MB."
//   "Could not resolve app cache dir: {}"
//   "Could not create attachment cache directory: {folder}: {OS error}" (also when the workspace or
//       attachment folder is a symbolic link: the file never lands outside "composer-attachments")
//   "Could not write attachment cache file: {file}: {OS error}"
// The file is written beside its final name and renamed into place, so it holds either the old
// or the new content in full; saving again replaces it.
Result<SavedComposerAttachment> save_composer_attachment(const app::AppHandle& app, std::string_view workspace_id,
                                                         std::string_view attachment_id, std::string_view filename,
                                                         std::string_view data_base64);

}  // namespace composer_attachments
