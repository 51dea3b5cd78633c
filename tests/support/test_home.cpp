// Every test process runs with a home folder of its own: HOME and the XDG data, cache, config and
// state folders point into a temporary folder made before the first test and removed after the
// last, so no test (nor a child it starts) writes in the real home folder. The one exception is the
// cache of packed agent runtimes, which is kept across runs: QUILLBAY_TEST_PEERS_CACHE names it, and
// when unset it is fixed to the real home's cache before HOME moves.
// After the last test, every thread the process's list holds (common/owned_threads.h) is joined, as
// the application's front doors do at their exit: a thread still ending while the process exits
// would leave its per-thread state to the leak checker, depending on timing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <string>

#include "common/owned_threads.h"
#include "support/eventually.h"

namespace {

class TestHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillbay-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      ADD_FAILURE() << "cannot make the test home folder";
      return;
    }
    home_ = pattern;
    const char* real_home = std::getenv("HOME");
    if (const char* cache = std::getenv("QUILLBAY_TEST_PEERS_CACHE"); (!cache || !*cache) && real_home && *real_home)
      ::setenv("QUILLBAY_TEST_PEERS_CACHE", (std::filesystem::path(real_home) / ".cache" / "quillbay-test-peers").c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ / ".local" / "state").c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(common::owned_threads::join_all(test_support::kPatience))
        << "a thread the tests started is still running after the last test";
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

 private:
  std::filesystem::path home_;
};

[[maybe_unused]] ::testing::Environment* const kTestHome = ::testing::AddGlobalTestEnvironment(new TestHome);

}  // namespace

// The desktop libraries some tests load (libsecret and the GLib family for the keyring; GTK and
// WebKit for the window) keep allocations for the life of the process; they are not leaks of ours.
// One list for every test executable, which links this file once.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsecret-1\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libfontconfig\n"
         "leak:libpango\nleak:libdbus-1\nleak:libatk\nleak:libatspi\n";
}
