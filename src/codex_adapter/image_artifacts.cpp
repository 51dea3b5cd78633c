/*
 * Finds the images inside a provider's JSON item and reports them as artifact records. The emitter
 * collects the references, sorts them and drops duplicates; it then decodes data URLs into files
 * under the images directory, passes web addresses on as they are, and sends a record to the sink
 * for each reference it could handle. The position in the sorted list goes into the artifact id,
 * and the id in turn gives the file its name.
 */
#include "codex_adapter/image_artifacts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/ascii_case.h"
#include "common/base64.h"
#include "common/utf8.h"

namespace codex_adapter {

using common::ascii_lower;

namespace fs = std::filesystem;
using common::Json;

namespace {

// Expects a key already in lower case, which lets "imageUrl" and "IMAGE_URL" both match.
bool is_image_key(const std::string& lower) {
  return lower == "url" || lower == "image_url" || lower == "imageurl" || lower == "b64_json" || lower == "b64json" ||
         lower == "image_base64" || lower == "imagebase64";
}

// The comparison is exact, so a type that is not listed, or is written in capitals, gets "png".
std::string extension_for(const std::string& media_type) {
  if (media_type == "image/jpeg" || media_type == "image/jpg") return "jpg";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  if (media_type == "image/svg+xml") return "svg";
  return "png";
}

// The bytes written, or none when the payload cannot be stored.
std::optional<size_t> store_inline_image(const std::string& reference, const std::string& artifact_id, fs::path* path) {
  const size_t comma = reference.find(',');
  if (comma == std::string::npos || comma <= 10 || !reference.starts_with("data:image/")) return std::nullopt;
  const std::string_view header = std::string_view(reference).substr(0, comma);
  if (header.find(";base64") == std::string_view::npos) return std::nullopt;
  const size_t semicolon = header.find(';');
  // Skips the five characters of "data:" and stops before the first semicolon:
  // "data:image/webp;base64" gives "image/webp". The ";base64" test above ensures that there is a
  // semicolon to find.
  const std::string media_type(header.substr(5, semicolon - 5));
  auto bytes = common::base64::decode(std::string_view(reference).substr(comma + 1));
  if (!bytes) return std::nullopt;
  const fs::path dir = provider_images_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  *path = dir / image_file_name(artifact_id, media_type);
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  // Closing flushes the buffer, so a failed open, write or final flush shows in the stream state
  // tested next.
  out.close();
  if (!out) return std::nullopt;
  return bytes->size();
}

}  // namespace

void collect_image_urls(const Json& value, std::vector<std::string>& urls) {
  if (value.is_array()) {
    for (const Json& element : value) collect_image_urls(element, urls);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string lower = ascii_lower(it.key());
    if (is_image_key(lower) && it->is_string()) {
      const std::string_view text = common::utf8::trim(it->get_ref<const std::string&>());
      if (!text.empty()) {
        // These keys hold a bare payload without a header, so one is put in front and the image is
        // taken to be PNG: "AAAA" becomes "data:image/png;base64,AAAA". Other keys must already
        // hold a full address.
        if (lower.find("b64") != std::string::npos || lower.find("base64") != std::string::npos)
          urls.push_back("data:image/png;base64," + std::string(text));
        else if (text.size() > 4 && (text.starts_with("data:") || text.starts_with("http://") || text.starts_with("https://")))
          urls.emplace_back(text);
      }
    }
    // Runs whether or not the key matched, so images are found at any depth; strings and numbers
    // return at once.
    collect_image_urls(*it, urls);
  }
}

fs::path provider_images_dir() {
  if (const char* dir = std::getenv("QUILLBAY_ARTIFACTS_DIR")) {
    const std::string_view trimmed = common::utf8::trim(dir);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "quillbay-provider-images";
}

std::string image_file_name(const std::string& artifact_id, const std::string& media_type) {
  std::string name = artifact_id;
  // Ids built by emit_provider_image_artifacts contain colons, and an item id may bring slashes.
  // Replacing them keeps the name a single path component: "ig_1:image:0" with type image/png
  // becomes "ig_1_image_0.png".
  for (char& c : name)
    if (c == '/' || c == ':' || c == '\0') c = '_';
  return name + "." + extension_for(media_type);
}

std::string rfc3339_now_with_offset() {
  const auto now = std::chrono::system_clock::now();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Rounds down rather than toward zero, so that the fraction is never negative, even before 1970:
  // -1 ns gives second -1 and fraction 999,999,999, where plain division would give 0 and -1.
  const int64_t seconds = nanos >= 0 ? nanos / 1'000'000'000 : (nanos - 999'999'999) / 1'000'000'000;
  const int64_t fraction = nanos - seconds * 1'000'000'000;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  char digits[32];
  // Writes the shortest of no, three, six or nine digits that loses nothing: 250,000,000 ns gives
  // ".250" and 250,001,000 ns gives ".250001". A whole second gets no fraction at all.
  if (fraction % 1'000'000'000 == 0) {
  } else if (fraction % 1'000'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(fraction / 1'000'000));
    out += digits;
  } else if (fraction % 1'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction / 1'000));
    out += digits;
  } else {
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
    out += digits;
  }
  // The offset is fixed because gmtime_r filled the fields in UTC.
  return out + "+00:00";
}

void emit_provider_image_artifacts(const std::optional<std::string>& node_id, const Json& item,
                                   const std::optional<std::string>& item_id, const LineSink& sink) {
  std::vector<std::string> references;
  collect_image_urls(item, references);
  // unique removes only neighbouring duplicates, so the sort must come first. It also makes the
  // numbering follow the text of the references, not their order in the item.
  std::sort(references.begin(), references.end());
  references.erase(std::unique(references.begin(), references.end()), references.end());

  for (size_t index = 0; index < references.size(); ++index) {
    const std::string& reference = references[index];
    const std::string id =
        item_id ? *item_id + ":image:" + std::to_string(index) : "provider-image:" + std::to_string(index);
    Json storage;
    // Stays null for a remote image, which is not downloaded here.
    Json size = nullptr;
    if (reference.size() > 4 && reference.starts_with("data:")) {
      fs::path path;
      auto written = store_inline_image(reference, id, &path);
      // An image that cannot be stored gets no record but still uses up its index, so the ids of
      // later images do not shift.
      if (!written) continue;
      storage = {{"backend", "local"}, {"path", path.string()}};
      size = *written;
    } else {
      storage = {{"backend", "remote"}, {"url", reference}};
    }
    Json artifact = {{"id", id},
                     {"node", node_id ? Json(*node_id) : Json(nullptr)},
                     {"role", "output"},
                     {"kind", "image"},
                     {"mimeType", "image/png"},
                     {"title", index == 0 ? "Generated image" : "Generated image variant"},
                     {"storage", storage},
                     {"sizeBytes", size},
                     {"isPrimary", index == 0},
                     {"source", "provider_image_generation"},
                     {"createdAt", rfc3339_now_with_offset()}};
    sink(Json{{"type", "artifact_registered"}, {"artifact", artifact}, {"timestamp", now_ms()}});
  }
}

}  // namespace codex_adapter
