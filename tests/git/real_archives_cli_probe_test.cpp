// The environment check against the real Codex CLI at its pinned version, taken from the runtime
// archive that the real-archive fixture packs from npm (cached outside the checkout).
#include <gtest/gtest.h>

#include <cstdlib>

#include "git/cli_probe.h"
#include "support/fake_programs.h"
#include "support/peers_cache.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(RealCodexProbe, VersionAndLoginStatusOfALoggedOutCodex) {
  const fs::path archive = test_support::peers_cache() / "fixture-out/quillbay-runtime-codex-0.144.1-linux-x86_64.tar.gz";
  if (!fs::exists(archive)) GTEST_SKIP() << "no packed Codex archive at " << archive;
  test_support::TempDir dir;
  auto unpacked = test_support::run_command({"tar", "-xzf", archive.string(), "-C", dir.path().string(), "bin/codex"});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  // A home of its own, without a login.
  fs::create_directories(dir / "home/.codex");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("CODEX_HOME", (dir / "home/.codex").c_str(), 1);
  test_support::PathPrefix path(dir / "bin");

  auto env = git_workspace::check_local_environment();
  EXPECT_EQ(env.codex, (git_workspace::CliToolStatus{true, "codex-cli 0.144.1", std::nullopt}));
  EXPECT_FALSE(env.codex_auth.installed);
  EXPECT_FALSE(env.codex_auth.version);
  ASSERT_TRUE(env.codex_auth.error);
  EXPECT_TRUE(env.codex_auth.error->ends_with("Not logged in")) << *env.codex_auth.error;
}

}  // namespace
