/*
 * Picks the cache folder from the environment; a variable set to empty counts as unset.
 */
#include "support/peers_cache.h"

#include <cstdlib>

namespace test_support {

std::filesystem::path peers_cache() {
  if (const char* dir = std::getenv("QUILLBAY_TEST_PEERS_CACHE"); dir && *dir) return dir;
  return std::filesystem::path(std::getenv("HOME")) / ".cache/quillbay-test-peers";
}

}  // namespace test_support
