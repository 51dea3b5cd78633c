// SHA-256 (libsodium) for digests that identify content: one-shot and running.
// libsodium keeps no per-thread state, so hashing on a short-lived thread leaves nothing behind.
#pragma once

#include <sodium/crypto_hash_sha256.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// The digest of bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// A running digest over bytes fed in pieces (archives, install-tree fingerprints).
class Sha256 {
 public:
  Sha256();

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest as 64 lower-case hexadecimal characters. The hasher is spent afterwards.
  std::string hex_digest();

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace common
