// A text that reaches the operating system (a path, a program's argument) travels as a C string:
// a NUL byte inside it would silently cut it short there ("/etc/passwd\0.json" opens
// "/etc/passwd"), so such a text is refused whole, with one message wherever it is refused.
#pragma once

#include <string_view>

namespace common {

inline constexpr std::string_view kNulByteMessage = "argument contains a NUL byte";

constexpr bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether a declared name (snake_case, as command signatures and described records declare their
// members) names a path or a list of paths: "path", "paths", or a name ending in "_path" or "_paths".
// The readers of front-end arguments and records refuse such a member's text when it holds a NUL.
constexpr bool names_a_path(std::string_view declared_name) {
  return declared_name == "path" || declared_name == "paths" || declared_name.ends_with("_path") ||
         declared_name.ends_with("_paths");
}

}  // namespace common
