// Splitting text into lines, as logs and git print them.
#pragma once

#include <string_view>
#include <vector>

namespace common {

// Lines split at "\n"; a "\r" right before a "\n" goes with it; the text after a final "\n" is no
// line, so empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace common
