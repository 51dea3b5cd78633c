/*
 * Decodes an asset request path and vets it in two rounds, first as text and then as the real file
 * on disk, so that a symlink leading out of the root is refused.
 */
#include "shell/asset_scope.h"

#include <system_error>

#include "shell/assets.h"

namespace shell_assets {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so with root /a/art the path /a/art/x is inside but /a/artx is
// not.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> resolve_in_scope(const fs::path& artifacts_root, std::string_view request_path) {
  std::string decoded = percent_decode(request_path);
  auto refused = [&] { return fail("asset path is outside the allowed scope: " + decoded); };
  if (decoded.find('\0') != std::string::npos || decoded.empty() || decoded[0] != '/') return refused();
  fs::path requested(decoded);
  for (const auto& part : requested)
    if (part == "..") return refused();

  std::error_code ec;
  fs::path root = fs::weakly_canonical(artifacts_root, ec);
  if (ec) return refused();
  // Refusing here, before the requested file is looked up, keeps an outside path from being
  // answered with "not found".
  if (!is_within(requested.lexically_normal(), root)) return refused();
  fs::path real = fs::canonical(requested, ec);
  if (ec) return fail("asset not found: " + decoded);
  if (!is_within(real, root) || real == root) return refused();
  if (!fs::is_regular_file(real, ec)) return fail("asset not found: " + decoded);
  return real;
}

}  // namespace shell_assets
