// The plain files in which older installations kept login secrets, one per vault account, under
// $XDG_CONFIG_HOME (else ~/.config, else $XDG_DATA_HOME)/com.quillbay.quillbay/login-profile-secrets.
// The keyring vault moves such a file into the keyring on first read and deletes it; nothing
// writes these files any more.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace login_profiles {

inline constexpr std::string_view kLegacySecretFolder = "login-profile-secrets";
inline constexpr std::string_view kCredentialsMissingText =
    "Login profile credentials are missing. Reconnect this profile in Logins and try again.";

// The file of an account: every character other than an ASCII letter, digit or "-" becomes "_"
// (so the name never leaves the folder). Fails with "could not resolve app data directory" when
// neither a configuration nor a data directory is known.
Result<std::filesystem::path> file_secret_path(std::string_view account);

// The file's text, read as UTF-8 without trimming; nullopt when there is no file. Other failures
// (permissions, invalid UTF-8, a directory or a symbolic link in its place) give
// "Could not access login profile credentials: {system text}".
Result<std::optional<std::string>> read_file_secret(std::string_view account);

// Removes the file; success when it was removed or was not there. Other failures give
// "failed to delete login profile secret fallback {path}: {system text}".
Status delete_file_secret(std::string_view account);

}  // namespace login_profiles
