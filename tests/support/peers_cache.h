// Where the packed agent runtimes and their unpacked installs are kept across test runs, outside the
// checkout and outside each test process's own home.
#pragma once

#include <filesystem>

namespace test_support {

// QUILLBAY_TEST_PEERS_CACHE (the test home sets it), else ~/.cache/quillbay-test-peers.
std::filesystem::path peers_cache();

}  // namespace test_support
