#include "codex_adapter/turn_input.h"

#include <optional>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/json_members.h"
#include "common/utf8.h"

namespace codex_adapter {

using common::Json;

namespace {

using common::json_or_null;

// A member read as text: a string that is not blank, trimmed.
std::optional<std::string> text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = common::utf8::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> nested_text(const Json& value, std::string_view outer, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(outer);
  return it == value.end() ? std::nullopt : text_member(*it, key);
}

template <class... Rest>
std::optional<std::string> first_of(std::optional<std::string> first, Rest... rest) {
  if constexpr (sizeof...(rest) == 0) {
    return first;
  } else {
    return first ? first : first_of(std::move(rest)...);
  }
}

bool is_image(const Json& artifact) {
  if (auto mime = first_of(text_member(artifact, "mimeType"), text_member(artifact, "mime_type")))
    if (mime->starts_with("image/")) return true;
  auto kind = text_member(artifact, "kind");
  return kind == "image" || kind == "screenshot";
}

Json image_item(std::string address) {
  Json item = {{"detail", "auto"}, {"type", "image"}};
  item["url"] = std::move(address);  // moved in: an embedded file is not copied again
  return item;
}

Json skipped_record(const Json& artifact) {
  return Json{{"id", json_or_null(text_member(artifact, "id"))},
              {"label", first_of(text_member(artifact, "title"), text_member(artifact, "filename"), text_member(artifact, "id"))
                            .value_or("selected image artifact")},
              {"mimeType", json_or_null(first_of(text_member(artifact, "mimeType"), text_member(artifact, "mime_type")))},
              {"path", json_or_null(first_of(nested_text(artifact, "storage", "path"), text_member(artifact, "path")))},
              {"url", json_or_null(first_of(nested_text(artifact, "storage", "url"), text_member(artifact, "url"),
                                       text_member(artifact, "publicUrl"), nested_text(artifact, "thumbnail", "url")))}};
}

std::string over_bound_text(const std::string& path) {
  return "The image attachment " + path + " is larger than the attachment bound of " +
         std::to_string(kMaxImageAttachmentBytes) + " bytes (50 MiB); it was not read.";
}

// What reading an image file gave: its bytes, or none with the refusal to report (empty when the
// file simply cannot be read).
struct ImageFile {
  std::optional<std::string> bytes;
  std::optional<std::string> refusal;
};

// The file's bytes when it is a regular file of at most kMaxImageAttachmentBytes (the bounded
// reader, links followed): a pipe, a device or an over-large file is refused before a byte is read.
ImageFile read_image_file(const std::filesystem::path& file, const std::string& path) {
  ImageFile read;
  auto bytes = common::read_regular_file_bounded(file, kMaxImageAttachmentBytes, common::Links::follow);
  if (bytes) read.bytes = std::move(*bytes);
  else if (common::is_size_refusal(bytes.error())) read.refusal = over_bound_text(path);
  else if (bytes.error() == common::kNotRegularRefusal)
    read.refusal = "The image attachment " + path + " is not a regular file; it was not read.";
  return read;
}

// The file embedded as a data address, or none when it cannot be read (refused, when it is over
// the bound).
std::optional<std::string> embedded_file(const Json& artifact, const std::string& path, const std::filesystem::path& cwd,
                                         std::optional<std::string>& refusal) {
  std::filesystem::path file(path);
  if (file.is_relative()) file = cwd / file;
  std::string address;
  {
    auto [bytes, refused] = read_image_file(file, path);
    refusal = std::move(refused);
    if (!bytes) return std::nullopt;
    std::string mime = "image/png";
    if (auto declared = first_of(text_member(artifact, "mimeType"), text_member(artifact, "mime_type"));
        declared && declared->starts_with("image/"))
      mime = *declared;
    address.reserve(5 + mime.size() + 8 + (bytes->size() + 2) / 3 * 4);
    address += "data:" + mime + ";base64,";
    common::base64::append_encoded(address, *bytes);
  }  // the file's bytes are released before the item is built
  return address;
}

}  // namespace

PreparedTurnInput prepare_turn_input(const std::string& prompt, const std::vector<Json>& artifacts,
                                     const std::filesystem::path& cwd) {
  PreparedTurnInput prepared;
  prepared.items.push_back(Json{{"type", "text"}, {"text", prompt}});
  for (const Json& artifact : artifacts) {
    if (!is_image(artifact)) continue;
    auto address = first_of(nested_text(artifact, "storage", "url"), text_member(artifact, "url"),
                            text_member(artifact, "publicUrl"), nested_text(artifact, "thumbnail", "url"));
    if (address && address->starts_with("data:")) {
      prepared.items.push_back(image_item(std::move(*address)));
      continue;
    }
    auto path = first_of(nested_text(artifact, "storage", "path"), text_member(artifact, "path"));
    std::optional<std::string> embedded, refusal;
    if (path && !path->starts_with("data:")) embedded = embedded_file(artifact, *path, cwd, refusal);
    if (embedded) {
      prepared.items.push_back(image_item(std::move(*embedded)));
    } else {
      prepared.skipped.push_back(skipped_record(artifact));
      if (refusal) prepared.skipped.back()["error"] = std::move(*refusal);
    }
  }
  return prepared;
}

std::string skipped_images_text(size_t count) {
  return std::to_string(count) + " selected image artifact" + (count == 1 ? "" : "s") + " could not be attached as model input.";
}

std::string skipped_images_report(const std::vector<Json>& skipped) {
  std::string text = skipped_images_text(skipped.size());
  for (const Json& record : skipped)
    if (auto error = record.find("error"); error != record.end() && error->is_string())
      text += "\n" + error->get<std::string>();
  return text;
}

}  // namespace codex_adapter
