// Where the application keeps its files on Linux: the XDG data and cache directories under the
// application identifier, and the resource directory beside the installed executable.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace platform {

inline constexpr const char* kAppIdentifier = "com.quillbay.quillbay";

struct AppDirs {
  std::filesystem::path data_dir;      // $XDG_DATA_HOME/com.quillbay.quillbay
  std::filesystem::path cache_dir;     // $XDG_CACHE_HOME/com.quillbay.quillbay
  std::filesystem::path resource_dir;  // <prefix>/share/quillbay beside the executable's bin/
};

// The user's home directory: $HOME, else the password database; fails when neither is known.
Result<std::filesystem::path> home_dir();

// The directories from the environment. Relative XDG values are ignored, as the XDG rules say.
Result<AppDirs> default_app_dirs();

// The same directories with the data and cache directories under one explicit root (the
// harness's --data-dir): data in root, cache in root/cache.
AppDirs app_dirs_under(const std::filesystem::path& root);

// The directory holding the running executable (from /proc/self/exe).
std::filesystem::path executable_dir();

}  // namespace platform
