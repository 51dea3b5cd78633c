// One-shot SHA-256 (OpenSSL) of a byte string, for digests that identify content.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The digest of bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace common
