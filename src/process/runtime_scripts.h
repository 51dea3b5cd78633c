// Where the runtime scripts shipped with the application live: the adapters, the merge-review
// runner and the package-manager guard. They are installed in "scripts" of the resource directory
// (<prefix>/share/quillbay/scripts); a development build also finds them in the source tree.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/app_dirs.h"

namespace runtime_scripts {

// The closed set of script names a caller may ask for.
inline constexpr std::array<std::string_view, 6> kScriptNames = {
    "bash-adapter.cjs",        "ai-label-prompt.txt",          "merge-review-runner.cjs",
    "package-manager-guard.sh", "claude-agent-sdk-adapter.mjs", "opencode-agent-sdk-adapter.mjs",
};

// The path of an existing script file. Fails with "Unknown runtime script: {name}" for a name
// outside the set and "Runtime script not found: {name}" when no copy exists. Looks in dirs'
// resource folder, then (development build) the source tree.
Result<std::filesystem::path> runtime_script_path(const platform::AppDirs& dirs, std::string_view name);

// The same lookup with the folders given: resource_dir/scripts first, then dev_scripts_dir (the
// source tree's scripts/ folder, set only in a development build).
Result<std::filesystem::path> runtime_script_path_in(const std::filesystem::path& resource_dir,
                                                     const std::optional<std::filesystem::path>& dev_scripts_dir,
                                                     std::string_view name);

// The source tree's scripts/ folder in a development build; none in a release build.
std::optional<std::filesystem::path> dev_scripts_dir();

}  // namespace runtime_scripts
