// A running SHA-256 (OpenSSL) for archive digests and install-tree fingerprints.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace managed_runtime {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest as 64 lower-case hexadecimal characters. The hasher is spent afterwards.
  std::string hex_digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// True when two hexadecimal digests are equal ignoring ASCII case (same length, same bytes).
bool digests_equal(std::string_view a, std::string_view b);

// The digest text with blanks trimmed at both ends and ASCII letters lower-cased.
std::string normalize_digest(std::string_view digest);

}  // namespace managed_runtime
