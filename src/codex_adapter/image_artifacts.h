// Images a model generated, announced as artifacts of the run's assistant node: references found
// in a completed image-generation item, inline payloads stored as files, links passed on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codex_adapter/output.h"
#include "common/json.h"

namespace codex_adapter {

// Appends, in document order (object members in key order), every image reference inside value:
// a non-blank string under "url", "image_url", "imageurl", "b64_json", "b64json", "image_base64" or
// "imagebase64" (keys compared in ASCII lower case), trimmed. Base64 keys give
// "data:image/png;base64,{text}"; the others count only as "data:", "http://" or "https://"
// addresses longer than 4 bytes.
void collect_image_urls(const common::Json& value, std::vector<std::string>& urls);

// Where stored images go: QUILLBAY_ARTIFACTS_DIR trimmed when it is not blank, else
// "quillbay-provider-images" in the temporary directory.
std::filesystem::path provider_images_dir();

// The file name of an artifact id: "/", ":" and NUL as "_" (one plain path component), then "."
// and the extension of the media type ("jpg", "gif", "webp", "svg", else "png").
std::string image_file_name(const std::string& artifact_id, const std::string& media_type);

// The current UTC time as RFC 3339 with "+00:00" and as many fraction digits as needed (0, 3, 6, 9).
std::string rfc3339_now_with_offset();

// One "artifact_registered" event per reference of the item, sorted and deduplicated; index i gives
// the id "{item_id}:image:{i}" (or "provider-image:{i}"), index 0 the primary "Generated image".
// Inline "data:image/…;base64," payloads are decoded into provider_images_dir(); links are
// "remote". A payload that breaks the rules, does not decode or cannot be written is skipped
// silently, its index still counted.
void emit_provider_image_artifacts(const std::optional<std::string>& node_id, const common::Json& item,
                                   const std::optional<std::string>& item_id, const LineSink& sink);

}  // namespace codex_adapter
