/*
 * Computes SHA-256 digests with libsodium, in one call or piece by piece, with both ways sharing
 * one hex encoder.
 */
#include "common/sha256.h"

namespace common {

namespace {

std::string to_hex(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * crypto_hash_sha256_BYTES);
  for (unsigned char byte : digest) {
    // High four bits first, so 0x3f gives "3f".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(digest);
}

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::update(const void* data, size_t size) {
  // An empty piece does not change the digest, and its pointer, possibly null, is not passed on.
  if (size) crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size);
}

std::string Sha256::hex_digest() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  return to_hex(digest);
}

}  // namespace common
