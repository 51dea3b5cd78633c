// Durable copies of the files agents show beside their replies: under "artifacts" in the
// application data folder, one folder per node, named from the artifact id and the file name in a
// file-name-safe form. The front end previews them from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"

namespace mcp {

// Letters, digits, "-", "." and "_" stay; every other character (each non-ASCII character, each
// invalid byte) becomes one "-"; leading and trailing "-" are removed; empty becomes "artifact".
// "My Plot (1).PNG" gives "My-Plot--1-.PNG".
std::string safe_artifact_filename(std::string_view text);

// The folder the copies of one node's artifacts go to: <data>/artifacts/<safe node id>.
std::filesystem::path artifact_folder(const app::AppHandle& app, std::string_view node_id);

// The largest file an agent can show: a generous bound for a video or an export, which keeps a
// sparse or endless file in the worktree from filling the data folder.
inline constexpr uint64_t kMaxArtifactFileBytes = uint64_t{1} << 30;  // 1 GiB

// Copies the source file (already resolved and checked by the caller: a canonical path) to
// <data>/artifacts/<safe node>/<safe id part>-<safe file part> and returns that path. The id part
// is the artifact id after its last ":" ("artifact" when blank); the file part the file name, else
// the source's last component when it is valid UTF-8, else "artifact". The copy is written to a
// temporary file in the target folder and renamed over the target, so a reader never sees half a
// file; nothing is copied when the source already is the target. Only a regular file is copied
// (read by common::copy_regular_file_bounded), up to kMaxArtifactFileBytes. Failures:
//   "Could not resolve app data dir: {}"            "Could not read artifact file {}: {}"
//   "Artifact path is not a file: {}"               "Could not create artifact directory {}: {}"
//   "Could not copy artifact file {} to {}: {}"
// and "Artifact copy {} would leave the artifacts folder." when the target does not stay under it.
Result<std::filesystem::path> durable_artifact_path(const app::AppHandle& app, std::string_view node_id,
                                                    std::string_view artifact_id, const std::filesystem::path& source,
                                                    const std::optional<std::string>& filename);

// The source path an agent named, resolved for its run: a relative path against the run's
// worktree; symbolic links followed. It must lie inside one of the allowed folders (the run's
// worktree, its artifacts folder): else "Artifact path is outside the agent's worktree: {path}".
// A path that cannot be examined is "Could not read artifact file {}: {}".
Result<std::filesystem::path> resolve_artifact_source(const std::string& path,
                                                      const std::optional<std::filesystem::path>& worktree,
                                                      const std::vector<std::filesystem::path>& allowed);

}  // namespace mcp
