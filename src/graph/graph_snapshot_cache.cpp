/*
 * Stores, returns and removes one text file per workspace under the data directory. Each of the
 * three operations first goes through cache_path, which checks the id and creates the folder, and
 * returns its error unchanged if that fails. Later failures are worded by one helper that joins
 * the step, the path and the cause.
 */
#include "graph/graph_snapshot_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/path_exists.h"

namespace graph_snapshot_cache {

namespace fs = std::filesystem;

namespace {

// The ranges are spelled out, so the locale has no say. Refusing '.' and '/' is what keeps an id
// from naming a parent or nested folder.
bool allowed_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// True when there is something at path to read or remove; an entry that cannot be examined
// counts as none, as a missing file does.
bool present(const fs::path& path) { return common::exists_following_links(path); }

std::unexpected<std::string> failed(std::string_view doing, const fs::path& path, std::string_view why) {
  return fail(common::path_failure(doing, path, why));
}

}  // namespace

Result<fs::path> cache_path(const fs::path& data_dir, std::string_view workspace_id) {
  // The check must precede create_folders, so that a bad id leaves no folder behind. all_of is
  // true for an empty range, so an empty id passes and yields "v2-.json".
  if (!std::all_of(workspace_id.begin(), workspace_id.end(), allowed_id_char)) return fail(std::string(kInvalidWorkspaceId));
  const fs::path folder = data_dir / kFolderName;
  TRY(common::create_folders(folder));
  return folder / ("v2-" + std::string(workspace_id) + ".json");
}

Result<std::optional<std::string>> read_graph_snapshot_cache(const fs::path& data_dir, std::string_view workspace_id) {
  const fs::path path = TRY(cache_path(data_dir, workspace_id));
  // Turns a missing file into an empty optional, so callers can tell "no snapshot" from a failed
  // read.
  if (!present(path)) return std::optional<std::string>();
  auto text = common::read_file_text(path);
  if (!text) return failed("read the graph snapshot", path, text.error());
  return std::optional<std::string>(std::move(*text));
}

Status write_graph_snapshot_cache(const fs::path& data_dir, std::string_view workspace_id, std::string_view contents) {
  const fs::path path = TRY(cache_path(data_dir, workspace_id));
  if (Status written = common::write_file_atomically(path, contents); !written)
    return failed("write the graph snapshot", path, written.error());
  return {};
}

Status delete_graph_snapshot_cache(const fs::path& data_dir, std::string_view workspace_id) {
  const fs::path path = TRY(cache_path(data_dir, workspace_id));
  if (!present(path)) return {};
  // The error text is taken straight after unlink, before another system call can replace errno.
  if (::unlink(path.c_str()) != 0) return failed("delete the graph snapshot", path, common::last_os_error_text());
  return {};
}

}  // namespace graph_snapshot_cache
