// Small readers for git's plain-text output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_lines.h"

namespace git_workspace {

using common::split_lines;

// The first line as split_lines reads it ("" for empty text).
std::string_view first_line(std::string_view text);

// Splits at every occurrence of sep; a text without sep is one field.
std::vector<std::string_view> split_all(std::string_view text, char sep);

// Words separated by runs of ASCII white space; no empty words.
std::vector<std::string_view> split_words(std::string_view text);

// Unicode-trimmed copy.
std::string trimmed(std::string_view text);

// The lines that are not blank after trimming, each kept as it stands (status listings).
std::vector<std::string> non_blank_lines(std::string_view text);

// A full object id as git prints it: 40 (SHA-1) or 64 (SHA-256) lower-case hexadecimal digits.
bool is_object_id(std::string_view text);

// An unsigned 64-bit decimal with an optional leading "+"; nothing for anything else (a sign
// alone, other characters, overflow).
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace git_workspace
