// The asset scope: the page may read files through the asset scheme only from the "artifacts"
// folder of the application data directory and its sub-folders.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace shell_assets {

// Resolves the path of an asset-scheme request (the percent-encoded absolute path of the file) to
// the real file it names. Refused: a path with a ".." segment (also when percent-encoded), a NUL
// byte, a relative path, anything outside artifacts_root, and a file whose real path (symlinks
// resolved) leaves artifacts_root. A missing file is "not found".
Result<std::filesystem::path> resolve_in_scope(const std::filesystem::path& artifacts_root,
                                               std::string_view request_path);

}  // namespace shell_assets
