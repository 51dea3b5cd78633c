#include "graph/graph_snapshot_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/path_exists.h"

namespace graph_snapshot_cache {

namespace fs = std::filesystem;

namespace {

bool allowed_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// True when there is something at path to read or remove; an entry that cannot be examined
// counts as none, as a missing file does.
bool present(const fs::path& path) { return common::exists_following_links(path); }

}  // namespace

Result<fs::path> cache_path(const fs::path& data_dir, std::string_view workspace_id) {
  if (!std::all_of(workspace_id.begin(), workspace_id.end(), allowed_id_char)) return fail(std::string(kInvalidWorkspaceId));
  const fs::path folder = data_dir / kFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(common::os_error_text(ec));
  return folder / ("v2-" + std::string(workspace_id) + ".json");
}

Result<std::optional<std::string>> read_graph_snapshot_cache(const fs::path& data_dir, std::string_view workspace_id) {
  const fs::path path = TRY(cache_path(data_dir, workspace_id));
  if (!present(path)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(common::read_file_text(path)));
}

Status write_graph_snapshot_cache(const fs::path& data_dir, std::string_view workspace_id, std::string_view contents) {
  const fs::path path = TRY(cache_path(data_dir, workspace_id));
  return common::write_file_atomically(path, contents);
}

Status delete_graph_snapshot_cache(const fs::path& data_dir, std::string_view workspace_id) {
  const fs::path path = TRY(cache_path(data_dir, workspace_id));
  if (!present(path)) return {};
  if (::unlink(path.c_str()) != 0) return fail(common::last_os_error_text());
  return {};
}

}  // namespace graph_snapshot_cache
