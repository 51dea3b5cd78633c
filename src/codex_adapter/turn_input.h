// The "input" of turn/start: the prompt as a text item, then every selected image artifact that
// can reach the model: by a data address it carries, or by embedding its file. Image artifacts that
// cannot be attached are recorded for the turn's report; artifacts that are not images are passed
// over.
//
// The input is written as JSON text straight into the turn/start line (turn_start_line.h): an image
// file is read a chunk at a time and base64-encoded in place, so a turn holds each image once,
// encoded, in the line it sends, and never its file's bytes whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace codex_adapter {

// An image file larger than this (the composer's attachment bound, 50 MiB) is not read.
inline constexpr uint64_t kMaxImageAttachmentBytes = 52'428'800;

// An image the turn attaches: the item's compact JSON, or, for an image file, that text up to
// where the file's encoded bytes go.
struct TurnImage {
  std::string item;
  std::filesystem::path file;  // empty for an address the artifact carries
  std::string path;            // the file's path as the artifact gave it (for a refusal)
  uint64_t size = 0;           // the file's size when it was checked
  common::Json skipped_record;  // what the report says of the image if its file cannot be read after all
};

struct PreparedTurnInput {
  std::string prompt;
  std::vector<TurnImage> images;
  // {"id", "label", "mimeType", "path", "url"} per image not attached; an image file over the
  // attachment bound adds "error": "The image attachment {path} is larger than the attachment bound
  // of 52428800 bytes (50 MiB); it was not read.", one that is no regular file (a pipe, a device,
  // a link through /proc/self/fd) "The image attachment {path} is not a regular file; it was not
  // read.", one whose size changed between its check and its read "The image attachment {path}
  // changed size after it was checked; it was not attached."
  std::vector<common::Json> skipped;
};

// Never fails, and reads no image yet. An artifact is an image when its "mimeType" (else
// "mime_type") starts with "image/", or else its "kind" is "image" or "screenshot". Only its first
// address counts ("storage"."url", "url", "publicUrl", "thumbnail"."url"); a "data:" address is
// passed on unchanged. Otherwise its path ("storage"."path", else "path"; relative to cwd) is
// checked (only a regular file of at most kMaxImageAttachmentBytes, by common::RegularFile's rules,
// links followed) and will be embedded as "data:{type};base64,{bytes}", the type being its image
// "mimeType"/"mime_type", else "image/png". Members count only as non-blank strings, trimmed.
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

// The length of the input's JSON text from the sizes the image files were checked at: exact, or
// more when an image file is left out, whatever the files do after their check.
size_t turn_input_text_size(const PreparedTurnInput& input);

// Appends the input as compact JSON, [text item, image items...], to out. Each image file is
// opened again by the same rules and read to its end, a chunk at a time, encoded straight into out,
// when it holds just the bytes it held at its check. A file that cannot be read now, that has grown
// past the bound (refused as an over-large file is), or whose size is not the checked one at its
// opening or while it is read (it grew or shrank since), is left out, never cut, and added to
// input.skipped; out never holds more of a file than its checked size. Answers how many images
// were attached.
size_t append_turn_input(std::string& out, PreparedTurnInput& input);

// "{n} selected image artifact{s} could not be attached as model input."
std::string skipped_images_text(size_t count);
// The turn's report of the images not attached: skipped_images_text, then the error of each one
// refused, a line each.
std::string skipped_images_report(const std::vector<common::Json>& skipped);

}  // namespace codex_adapter
