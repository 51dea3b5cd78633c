// Paths as the text that children and messages carry.
#pragma once

#include <filesystem>
#include <string>

namespace path_text {

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy(const std::filesystem::path& path);

// The path in double quotes with quotes, backslashes and control characters escaped (\", \\, \n,
// \u{1b}) and invalid UTF-8 bytes shown as \xNN: the quoted form error messages use.
std::string quoted(const std::filesystem::path& path);

}  // namespace path_text
