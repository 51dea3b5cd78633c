/*
 * Keeps at most one live secret per run in two maps that mirror each other: digest to caller for
 * resolving, run id to digest for replacing and revoking. Both change under one hold of the mutex,
 * so each digest in one map has its counterpart in the other.
 */
#include "app/mcp_run_secrets.h"

#include <sodium/core.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>

#include <array>
#include <cstdlib>

namespace app {

namespace {

constexpr std::string_view kSecretPrefix = "qbmcp_";
constexpr size_t kSecretBytes = 32;

// libsodium picks its random source once; without it no secret can be made safely.
void ensure_sodium() {
  // sodium_init gives 0 on first use and 1 when already initialized, so only a negative result is
  // a failure. The static runs it once, even with threads racing.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

std::string digest_of(std::string_view text) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return digest;
}

}  // namespace

std::string McpRunSecrets::issue(std::string_view run_id, std::string_view node_id,
                                 const std::optional<std::string>& workspace_id) {
  ensure_sodium();
  std::array<unsigned char, kSecretBytes> random{};
  randombytes_buf(random.data(), random.size());
  // Two digits per byte plus the NUL that sodium_bin2hex writes: 32 bytes need 65 characters, 64
  // after the pop.
  std::string hex(kSecretBytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  hex.pop_back();  // the terminating NUL
  sodium_memzero(random.data(), random.size());
  std::string secret = std::string(kSecretPrefix) + hex;
  std::string digest = digest_of(secret);

  std::lock_guard lock(mutex_);
  // The old digest must go too; otherwise the run's earlier secret would still resolve, and revoke
  // could no longer find it.
  if (auto old = by_run_.find(std::string(run_id)); old != by_run_.end()) {
    by_digest_.erase(old->second);
    by_run_.erase(old);
  }
  // Copies the digest, because the next line moves it away.
  by_digest_[digest] = McpCaller{std::string(run_id), std::string(node_id), workspace_id};
  by_run_[std::string(run_id)] = std::move(digest);
  return secret;
}

void McpRunSecrets::revoke(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  auto found = by_run_.find(std::string(run_id));
  if (found == by_run_.end()) return;
  by_digest_.erase(found->second);
  by_run_.erase(found);
}

std::optional<McpCaller> McpRunSecrets::resolve(std::string_view presented) const {
  if (presented.empty()) return std::nullopt;
  const std::string digest = digest_of(presented);
  std::lock_guard lock(mutex_);
  auto found = by_digest_.find(digest);
  if (found == by_digest_.end()) return std::nullopt;
  // The map compared digests, whose timing says nothing about the secret; the constant-time
  // comparison makes the match itself independent of where two digests differ.
  if (sodium_memcmp(found->first.data(), digest.data(), digest.size()) != 0) return std::nullopt;
  // Returned by copy, so the caller's answer outlives the lock and a later revoke.
  return found->second;
}

size_t McpRunSecrets::size() const {
  std::lock_guard lock(mutex_);
  return by_run_.size();
}

}  // namespace app
