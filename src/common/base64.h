// Standard base64 (RFC 4648 alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/") in its strict form:
// padding with "=" required and canonical, no trailing bits in the last symbol, nothing but
// alphabet and padding inside the text. Empty text decodes to nothing.
//
// A fault is described as users see it, for the first fault in this order: a single trailing
// byte outside the alphabet; then, left to right, every byte before the last group of up to four;
// then the last group:
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet, or misplaced "="
//   "Invalid last symbol {byte}, offset {offset}."  the last symbol carries bits the output drops
//   "Invalid input length: {length}"                the last group has a single symbol
//   "Invalid padding"                               "=" missing or not canonical
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common::base64 {

// The number of bytes text decodes to when it is valid; computed from its length and its
// trailing "=" alone, so a caller can refuse an oversized payload before decoding it.
size_t decoded_length_if_valid(std::string_view text);

// Checks the whole text without producing output; fails with the description of its first fault.
Status check(std::string_view text);

// The decoded bytes (one allocation of their exact size), or the description of the first fault.
Result<std::string> decode(std::string_view text);

// Canonical padded encoding of bytes.
std::string encode(std::string_view bytes);
// The same encoding appended to out, so a large payload is encoded in place after a prefix.
void append_encoded(std::string& out, std::string_view bytes);

}  // namespace common::base64
