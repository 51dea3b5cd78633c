// minisign signatures (Ed25519), as the updater's key and the release signatures use them.
//
// A public key is given as standard base64 of the two-line minisign key text ("untrusted comment:
// …" then base64 of "Ed" + 8-byte key id + 32-byte key). A signature is the four-line minisign
// text, or standard base64 of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

Result<PublicKey> parse_public_key(std::string_view encoded);

// Verifies message against the signature: the key id must match, the signature over the message
// (or its BLAKE2b-512 digest for the prehashed "ED" form) and the global signature over the
// signature and its trusted comment must both verify.
Status verify(const PublicKey& key, std::string_view message, std::string_view signature);

// Standard base64 helpers.
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace minisign
