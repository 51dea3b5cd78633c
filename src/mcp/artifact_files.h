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
#include "common/file_io.h"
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

// A file an agent named, opened for copying: the file and where it was found (the allowed folder
// joined with the path beneath it), for the texts and the copy's name.
struct ArtifactSource {
  common::RegularFile file;
  std::filesystem::path path;
};

// The source path an agent named, opened for its run: a relative path beneath the run's worktree,
// an absolute one beneath whichever allowed folder (the run's worktree, its artifacts folder) holds
// it as written or as its real path. Opened by common::RegularFile::open_beneath following links:
// a symbolic link that stays beneath that folder is followed, one that would leave it (an absolute
// link among them) is refused, in one step of the kernel's, so a folder swapped for a link
// meanwhile cannot lead the copy outside. Failures:
//   "Artifact path is outside the agent's worktree: {path}"   (in no allowed folder, or climbing
//                                                              out, by its name or through a link)
//   "Artifact path is not a file: {folder/path}"              (a folder, device, pipe, socket, kernel file)
//   "Could not read artifact file {path}: {why}"              (nothing there, a link loop, a link
//                                                              where the kernel may not resolve
//                                                              paths itself, ...)
Result<ArtifactSource> open_artifact_source(const std::string& path,
                                            const std::optional<std::filesystem::path>& worktree,
                                            const std::vector<std::filesystem::path>& allowed);

// Copies the opened source to <data>/artifacts/<safe node>/<safe id part>-<safe file part> and
// returns that path. The id part is the artifact id after its last ":" ("artifact" when blank);
// the file part the file name, else the source's last component when it is valid UTF-8, else
// "artifact". The copy is written to a temporary file in the target folder and renamed over the
// target, so a reader never sees half a file; nothing is copied when the source already is the
// target file. Copied from the opened file by common::copy_regular_file_bounded, up to
// kMaxArtifactFileBytes. Failures:
//   "Could not resolve app data dir: {}"            "Could not create artifact directory {}: {}"
//   "Could not copy artifact file {} to {}: {}"
// and "Artifact copy {} would leave the artifacts folder." when the target does not stay under it.
Result<std::filesystem::path> durable_artifact_path(const app::AppHandle& app, std::string_view node_id,
                                                    std::string_view artifact_id, const ArtifactSource& source,
                                                    const std::optional<std::string>& filename);

}  // namespace mcp
