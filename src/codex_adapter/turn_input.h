// The "input" of turn/start: the prompt as a text item, then every selected image artifact that
// can reach the model: by a data address it carries, or by reading its file and embedding it. Image artifacts that cannot be attached are recorded for the turn's report;
// artifacts that are not images are passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace codex_adapter {

// An image file larger than this (the composer's attachment bound, 50 MiB) is not read.
inline constexpr uint64_t kMaxImageAttachmentBytes = 52'428'800;

struct PreparedTurnInput {
  std::vector<common::Json> items;  // the text item, then one image item per attached image
  // {"id", "label", "mimeType", "path", "url"} per image not attached; an image file over the
  // attachment bound adds "error": "The image attachment {path} is larger than the attachment bound
  // of 52428800 bytes (50 MiB); it was not read.", one that is no regular file (a pipe, a device,
  // a link through /proc/self/fd) "The image attachment {path} is not a regular file; it was not
  // read."
  std::vector<common::Json> skipped;
};

// Never fails. An artifact is an image when its "mimeType" (else "mime_type") starts with
// "image/", or else its "kind" is "image" or "screenshot". Only its first address counts
// ("storage"."url", "url", "publicUrl", "thumbnail"."url"); a "data:" address is passed on
// unchanged. Otherwise its path ("storage"."path", else "path"; relative to cwd) is read whole (only
// a regular file of at most kMaxImageAttachmentBytes, common::read_regular_file_bounded) and embedded as
// "data:{type};base64,{bytes}", the type being its image "mimeType"/"mime_type", else "image/png".
// Members count only as non-blank strings, trimmed.
//
// The app-server refuses a turn that holds a web address ("remote image URLs are not supported;
// use an inline data URL instead"), so an "http://" or "https://" address is treated like any
// other address it cannot take: the image is embedded from its path, or skipped and reported. It
// is never fetched.
//
// An image item is {"detail": "auto", "type": "image", "url": address}: the form the app-server
// accepts (it refuses "input_image").
PreparedTurnInput prepare_turn_input(const std::string& prompt, const std::vector<common::Json>& artifacts,
                                     const std::filesystem::path& cwd);

// "{n} selected image artifact{s} could not be attached as model input."
std::string skipped_images_text(size_t count);
// The turn's report of the images not attached: skipped_images_text, then the error of each one
// refused, a line each.
std::string skipped_images_report(const std::vector<common::Json>& skipped);

}  // namespace codex_adapter
