/*
 * Resolves a script name to a path: the name must be in kScriptNames, then the resource folder and
 * the optional development folder are probed in that order, and the first existing copy wins.
 */
#include "process/runtime_scripts.h"

#include <algorithm>
#include <string>

#include "common/path_exists.h"

namespace runtime_scripts {

using common::exists_following_links;

std::optional<std::filesystem::path> dev_scripts_dir() {
#ifdef QB_DEV_SCRIPTS_DIR
  return std::filesystem::path(QB_DEV_SCRIPTS_DIR);
#else
  return std::nullopt;
#endif
}

Result<std::filesystem::path> runtime_script_path_in(const std::filesystem::path& resource_dir,
                                                     const std::optional<std::filesystem::path>& dev_dir,
                                                     std::string_view name) {
  // The match is exact, so a name with a separator or ".." never reaches the path joins below.
  if (std::find(kScriptNames.begin(), kScriptNames.end(), name) == kScriptNames.end())
    return fail("Unknown runtime script: " + std::string(name));
  // With an empty folder the join would give the relative "scripts/name", looked up in the working
  // directory.
  if (!resource_dir.empty()) {
    auto installed = resource_dir / "scripts" / name;
    if (exists_following_links(installed)) return installed;
  }
  if (dev_dir) {
    auto in_tree = *dev_dir / name;
    if (exists_following_links(in_tree)) return in_tree;
  }
  return fail("Runtime script not found: " + std::string(name));
}

Result<std::filesystem::path> runtime_script_path(const platform::AppDirs& dirs, std::string_view name) {
  return runtime_script_path_in(dirs.resource_dir, dev_scripts_dir(), name);
}

}  // namespace runtime_scripts
