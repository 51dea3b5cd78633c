// The page's files as packed into the executable at build time, and the rules by which a request
// path finds one of them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace shell_assets {

// One file of the page: its path ("/index.html"), media type and gzip-compressed bytes.
struct PackedAsset {
  std::string_view path;
  std::string_view mime;
  const unsigned char* gz;
  std::size_t gz_size;
  std::size_t size;  // unpacked size
};

// The page's files and the CSP digests ("'sha256-…'") of its script files and of the inline
// scripts of "/index.html", computed when the program was built.
struct AssetTable {
  std::span<const PackedAsset> assets;
  std::span<const std::string_view> script_digests;
};

// The table generated from web/ by the build.
AssetTable embedded_assets();

// Finds the asset for a request path: percent-decoded, one trailing "/" dropped, the empty path
// meaning "index.html"; a missing path is tried with ".html", then "/index.html" appended, and is
// otherwise answered with "/index.html". Null only when the table has no "/index.html" either.
const PackedAsset* lookup(const AssetTable& table, std::string_view request_path);

// Unpacks an asset's bytes.
Result<std::string> unpack(const PackedAsset& asset);

// Decodes %XX escapes; an invalid escape is kept as written.
std::string percent_decode(std::string_view text);

}  // namespace shell_assets
