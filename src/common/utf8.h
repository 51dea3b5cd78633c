// UTF-8 helpers for text that comes from outside (child processes, files, the page).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common::utf8 {

// True when bytes are well-formed UTF-8.
bool is_valid(std::string_view bytes);

// Where reading bytes as UTF-8 stops: the number of bytes read up to and including the first byte
// that no character can start or go on with (all of them when they end inside a character), as a
// parser counts the bytes it read; none when the bytes are well-formed.
std::optional<size_t> invalid_end(std::string_view bytes);

// The length of the well-formed character that starts at index at of bytes (1 for ASCII); 0 when
// none starts there.
size_t char_length_at(std::string_view bytes, size_t at);

// Decodes bytes as UTF-8, replacing every maximal invalid subpart with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// True when pos is 0, the size, or the start of a character (not a continuation byte).
bool is_char_boundary(std::string_view text, size_t pos);

// The largest character boundary not after pos (pos clamped to the size).
size_t floor_char_boundary(std::string_view text, size_t pos);

// The smallest character boundary not before pos (pos clamped to the size).
size_t ceil_char_boundary(std::string_view text, size_t pos);

// Number of characters (code points) in valid UTF-8 text.
size_t char_count(std::string_view text);

// The first max_chars characters of valid UTF-8 text.
std::string_view truncate_chars(std::string_view text, size_t max_chars);

// Text without leading and trailing Unicode white space (White_Space property).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True for code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

}  // namespace common::utf8
