// Reading what a command-line tool printed to a terminal: its escape sequences removed, and the
// Claude setup token it printed found. Neither ever fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace login_profiles {

// A copy of text without terminal escape sequences:
//   ESC "[" ... up to and including the first ASCII letter (a control sequence);
//   ESC "]" ... up to and including BEL, or up to an ESC that is removed with the character after it
//   (an operating-system command);
//   both remove the rest of the text when they never end. An ESC before any other character is
//   removed alone (that character stays), and so is a trailing ESC.
std::string strip_ansi(std::string_view text);

// The first recognised setup token in text once its escape sequences are removed: at each "sk-ant-"
// the run of token characters that starts there, when is_recognized_claude_setup_token accepts it;
// a rejected run is skipped (the search goes on 7 bytes after its start).
std::optional<std::string> extract_claude_setup_token(std::string_view text);

}  // namespace login_profiles
