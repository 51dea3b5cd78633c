/*
 * Works out the data, cache and resource directories from the environment, the password database
 * and the running binary's location. default_app_dirs needs home_dir first, because the XDG
 * fallbacks lie under it. The paths are only computed here, not created.
 */
#include "platform/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

std::filesystem::path xdg_dir(const char* variable, const std::filesystem::path& home, const char* fallback) {
  const char* value = std::getenv(variable);
  // Unset, empty and relative values all fall through to the default under home.
  if (value && *value && std::filesystem::path(value).is_absolute()) return value;
  return home / fallback;
}

std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir) {
  // Installed: <prefix>/bin/quillbay with resources in <prefix>/share/quillbay.
  return exe_dir.parent_path() / "share" / "quillbay";
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, so 16384 bytes stand in. The strings in pw point into
  // buf, so the path is copied out before buf goes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return fail("could not determine the home directory");
}

Result<AppDirs> default_app_dirs() {
  std::filesystem::path home = TRY(home_dir());
  AppDirs dirs;
  dirs.data_dir = xdg_dir("XDG_DATA_HOME", home, ".local/share") / kAppIdentifier;
  dirs.cache_dir = xdg_dir("XDG_CACHE_HOME", home, ".cache") / kAppIdentifier;
  dirs.resource_dir = resource_dir_for(executable_dir());
  return dirs;
}

AppDirs app_dirs_under(const std::filesystem::path& root) {
  return AppDirs{root, root / "cache", resource_dir_for(executable_dir())};
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace platform
