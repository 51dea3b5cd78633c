#include "login/legacy_secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.h"
#include "common/utf8.h"
#include "platform/app_dirs.h"

namespace login_profiles {
namespace {

std::optional<std::filesystem::path> absolute_env_dir(const char* variable) {
  const char* value = std::getenv(variable);
  if (value && *value && std::filesystem::path(value).is_absolute()) return std::filesystem::path(value);
  return std::nullopt;
}

// The per-user configuration directory, else the per-user data directory.
std::optional<std::filesystem::path> user_settings_dir() {
  if (auto config = absolute_env_dir("XDG_CONFIG_HOME")) return config;
  if (auto home = platform::home_dir()) return *home / ".config";
  return absolute_env_dir("XDG_DATA_HOME");
}

std::string file_name_of(std::string_view account) {
  std::string name(account);
  for (char& c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return name;
}

std::string access_failure(int error) {
  return "Could not access login profile credentials: " + common::os_error_text(error);
}

}  // namespace

Result<std::filesystem::path> file_secret_path(std::string_view account) {
  auto base = user_settings_dir();
  if (!base) return fail("could not resolve app data directory");
  return *base / platform::kAppIdentifier / kLegacySecretFolder / file_name_of(account);
}

Result<std::optional<std::string>> read_file_secret(std::string_view account) {
  const auto path = TRY(file_secret_path(account));
  // A symbolic link in the folder is refused, never followed: its target is not ours to move.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(access_failure(errno));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(access_failure(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!common::utf8::is_valid(content))
    return fail("Could not access login profile credentials: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(content));
}

Status delete_file_secret(std::string_view account) {
  const auto path = TRY(file_secret_path(account));
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const int error = errno;
  return fail("failed to delete login profile secret fallback " + common::utf8::decode_lossy(path.string()) + ": " +
              common::os_error_text(error));
}

}  // namespace login_profiles
