/*
 * Finds the packed file for a request path and inflates it. lookup decodes and normalises the
 * path, then tries exact matches in a fixed order and ends at the index page. unpack inflates such
 * an asset and checks the length against the recorded one.
 */
#include "shell/assets.h"

#include <zlib.h>

namespace shell_assets {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const PackedAsset* find_exact(const AssetTable& table, std::string_view path) {
  for (const auto& a : table.assets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound asks for two characters after the percent sign, so "%4" at the end stays as
    // written while "%41" becomes "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const PackedAsset* lookup(const AssetTable& table, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) path = "/index.html";
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  // For "/chat/" the path is "/chat" here, followed by "/chat.html", "/chat/index.html" and
  // "/index.html".
  if (auto* a = find_exact(table, path)) return a;
  if (auto* a = find_exact(table, path + ".html")) return a;
  if (auto* a = find_exact(table, path + "/index.html")) return a;
  return find_exact(table, "/index.html");
}

Result<std::string> unpack(const PackedAsset& asset) {
  // One spare byte lets inflate see the end of the stream even for an empty file.
  std::string out(asset.size + 1, '\0');
  z_stream s{};
  // Adding 16 to the 15 window bits makes zlib expect a gzip wrapper.
  if (inflateInit2(&s, 15 + 16) != Z_OK) return fail("asset " + std::string(asset.path) + ": cannot start inflate");
  s.next_in = const_cast<Bytef*>(asset.gz);
  s.avail_in = static_cast<uInt>(asset.gz_size);
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&s, Z_FINISH);
  // A stream one byte too long still fits the spare byte, so the length is compared too.
  bool complete = rc == Z_STREAM_END && s.total_out == asset.size;
  inflateEnd(&s);
  if (!complete) return fail("asset " + std::string(asset.path) + " is corrupt");
  out.resize(asset.size);
  return out;
}

}  // namespace shell_assets
