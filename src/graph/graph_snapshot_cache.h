// The page's cached snapshot of each workspace's graph view: one file per workspace,
// "graph-snapshots/v2-{workspace id}.json" in the application data directory. The contents are the
// page's own document; they are stored, returned and deleted whole and never parsed here.
//
// A workspace id may hold only ASCII letters, digits and "-" (the empty id included), so every file
// stays inside the folder; any other id fails with kInvalidWorkspaceId before the file system is
// touched. Every call creates the folder when it is missing (mode 0777 less the umask). Failures
// name the step and the path before the operating system's text ("Could not create the folder
// {path}: Not a directory (os error 20)", "Could not write the graph snapshot {path}: …", and
// "read" and "delete" alike). No state and no lock: the page's three commands are the
// only users of these files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace graph_snapshot_cache {

inline constexpr std::string_view kInvalidWorkspaceId = "Invalid workspace id for graph snapshot cache.";
inline constexpr std::string_view kFolderName = "graph-snapshots";

// data_dir/"graph-snapshots"/"v2-{workspace_id}.json", the folder created.
Result<std::filesystem::path> cache_path(const std::filesystem::path& data_dir, std::string_view workspace_id);

// The file's text; none when there is no file. Contents that are not UTF-8 fail with
// "Could not read the graph snapshot {path}: stream did not contain valid UTF-8".
Result<std::optional<std::string>> read_graph_snapshot_cache(const std::filesystem::path& data_dir,
                                                             std::string_view workspace_id);

// Replaces the file's contents in one step (a temporary file in the same folder, flushed, renamed
// over it), so a crash leaves the old snapshot or the new one, never a part of one.
Status write_graph_snapshot_cache(const std::filesystem::path& data_dir, std::string_view workspace_id,
                                  std::string_view contents);

// Removes the file; a missing file is success.
Status delete_graph_snapshot_cache(const std::filesystem::path& data_dir, std::string_view workspace_id);

}  // namespace graph_snapshot_cache
