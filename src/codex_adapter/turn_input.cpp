#include "codex_adapter/turn_input.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/json_members.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace codex_adapter {

namespace fs = std::filesystem;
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

// An image item's compact JSON.
std::string image_item_text(const std::string& address) {
  return common::to_compact(Json{{"detail", "auto"}, {"type", "image"}, {"url", address}});
}

// An image file's item up to where its encoded bytes go, and what follows them: "url" is the item's
// last member, so its text ends with the address's closing quote and the item's brace.
constexpr std::string_view kFileItemEnd = "\"}";
std::string file_item_head(const std::string& mime) {
  std::string text = image_item_text("data:" + mime + ";base64,");
  text.resize(text.size() - kFileItemEnd.size());
  return text;
}

std::string text_item_text(const std::string& prompt) { return common::to_compact(Json{{"type", "text"}, {"text", prompt}}); }

Json skipped_record(const Json& artifact) {
  return Json{{"id", json_or_null(text_member(artifact, "id"))},
              {"label", first_of(text_member(artifact, "title"), text_member(artifact, "filename"), text_member(artifact, "id"))
                            .value_or("selected image artifact")},
              {"mimeType", json_or_null(first_of(text_member(artifact, "mimeType"), text_member(artifact, "mime_type")))},
              {"path", json_or_null(first_of(nested_text(artifact, "storage", "path"), text_member(artifact, "path")))},
              {"url", json_or_null(first_of(nested_text(artifact, "storage", "url"), text_member(artifact, "url"),
                                       text_member(artifact, "publicUrl"), nested_text(artifact, "thumbnail", "url")))}};
}

// The failure of an image file holding more than the bound.
constexpr std::string_view kOverBound = "over the attachment bound";
// The failure of an image file that no longer holds as many bytes as when it was checked.
constexpr std::string_view kChangedSize = "changed since it was checked";

// The image file opened by the attachment's rules (common::RegularFile's, links followed) and
// checked against the bound: a pipe, a device or an over-large file is refused before a byte is
// read. Fails with RegularFile's texts or kOverBound.
Result<common::RegularFile> open_image_file(const fs::path& file) {
  auto opened = TRY(common::RegularFile::open(file, common::Links::follow));
  if (opened.size() > kMaxImageAttachmentBytes) return fail(std::string(kOverBound));
  return opened;
}

// What the report says of an image file that failed to open or read: the refusal of a file that
// is no regular file, is over the bound or changed size since its check; nothing for one that
// simply cannot be read.
std::optional<std::string> refusal_of(std::string_view error, const std::string& path) {
  if (error == kOverBound)
    return "The image attachment " + path + " is larger than the attachment bound of " +
           std::to_string(kMaxImageAttachmentBytes) + " bytes (50 MiB); it was not read.";
  if (error == common::kNotRegularRefusal) return "The image attachment " + path + " is not a regular file; it was not read.";
  if (error == kChangedSize)
    return "The image attachment " + path + " changed size after it was checked; it was not attached.";
  return std::nullopt;
}

// Reads the file from where it stands to its end, a chunk at a time, and appends its bytes to out
// base64-encoded, as long as it holds exactly the size it was checked at. No more than that size is
// ever appended, so out never outgrows what was reserved for it: a file that grew since (or grows
// while it is read) fails with kChangedSize before its extra bytes are encoded, and so does one
// that ends short of that size. Fails with the OS text or kChangedSize: out then holds part of it.
Status append_encoded_file(std::string& out, const common::RegularFile& file, uint64_t checked_size) {
  // Every chunk but the last is a multiple of three bytes, so the chunks' encodings join into the
  // file's.
  constexpr size_t kChunk = 3 * 65536;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  size_t held = 0;
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.get() + held, kChunk - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(common::last_os_error_text());
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > checked_size) return fail(std::string(kChangedSize));
    held += static_cast<size_t>(n);
    if (held == kChunk) {
      common::base64::append_encoded(out, std::string_view(buffer.get(), held));
      held = 0;
    }
  }
  if (total != checked_size) return fail(std::string(kChangedSize));
  common::base64::append_encoded(out, std::string_view(buffer.get(), held));
  return {};
}

// The image file opened again by the same rules, read and appended to out encoded, when it still
// holds the size it was checked at.
Status append_image_file(std::string& out, const TurnImage& image) {
  const common::RegularFile opened = TRY(open_image_file(image.file));
  if (opened.size() != image.size) return fail(std::string(kChangedSize));
  return append_encoded_file(out, opened, image.size);
}

}  // namespace

PreparedTurnInput prepare_turn_input(const std::string& prompt, const std::vector<Json>& artifacts,
                                     const std::filesystem::path& cwd) {
  PreparedTurnInput prepared;
  prepared.prompt = prompt;
  for (const Json& artifact : artifacts) {
    if (!is_image(artifact)) continue;
    auto address = first_of(nested_text(artifact, "storage", "url"), text_member(artifact, "url"),
                            text_member(artifact, "publicUrl"), nested_text(artifact, "thumbnail", "url"));
    if (address && address->starts_with("data:")) {
      TurnImage image;
      image.item = image_item_text(*address);
      prepared.images.push_back(std::move(image));
      continue;
    }
    Json record = skipped_record(artifact);
    auto path = first_of(nested_text(artifact, "storage", "path"), text_member(artifact, "path"));
    if (path && !path->starts_with("data:")) {
      fs::path file(*path);
      if (file.is_relative()) file = cwd / file;
      auto opened = open_image_file(file);
      if (opened) {
        std::string mime = "image/png";
        if (auto declared = first_of(text_member(artifact, "mimeType"), text_member(artifact, "mime_type"));
            declared && declared->starts_with("image/"))
          mime = *declared;
        prepared.images.push_back(TurnImage{.item = file_item_head(mime),
                                            .file = std::move(file),
                                            .path = *path,
                                            .size = opened->size(),
                                            .skipped_record = std::move(record)});
        continue;
      }
      if (auto refusal = refusal_of(opened.error(), *path)) record["error"] = std::move(*refusal);
    }
    prepared.skipped.push_back(std::move(record));
  }
  return prepared;
}

size_t turn_input_text_size(const PreparedTurnInput& input) {
  size_t size = 2 + text_item_text(input.prompt).size();
  for (const TurnImage& image : input.images) {
    size += 1 + image.item.size();
    if (!image.file.empty()) size += (image.size + 2) / 3 * 4 + kFileItemEnd.size();
  }
  return size;
}

size_t append_turn_input(std::string& out, PreparedTurnInput& input) {
  out += '[';
  out += text_item_text(input.prompt);
  size_t attached = 0;
  for (TurnImage& image : input.images) {
    const size_t start = out.size();
    out += ',';
    out += image.item;
    if (!image.file.empty()) {
      if (auto read = append_image_file(out, image); !read) {
        out.resize(start);
        if (auto refusal = refusal_of(read.error(), image.path)) image.skipped_record["error"] = std::move(*refusal);
        input.skipped.push_back(std::move(image.skipped_record));
        continue;
      }
      out += kFileItemEnd;
    }
    ++attached;
  }
  out += ']';
  return attached;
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
