// Finding the Codex program and home, and the "--config" overrides handed to the app-server.
#include "codex_adapter/app_server.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace codex_adapter {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and restores them.
class EnvScope {
 public:
  // Saves the present value before changing it, copied into a string because setenv may invalidate
  // the pointer from getenv. A value of nullopt unsets the variable, which is not the same as
  // setting it to "".
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? (void)::setenv(name, value->c_str(), 1) : (void)::unsetenv(name);
  }
  ~EnvScope() {
    // Goes backwards because a name may have been set several times. CODEX_HOME set three times
    // has three entries, and the oldest, holding the value from before the test, must be written
    // last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? (void)::setenv(it->first.c_str(), it->second->c_str(), 1) : (void)::unsetenv(it->first.c_str());
  }

 private:
  // One entry for each call of set, in call order. nullopt means the variable did not exist and
  // has to be unset again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppServer, ResolvesOnlyAnExistingRegularFile) {
  test_support::TempDir dir;
  std::ofstream(dir / "codex") << "#!/bin/sh\n";
  // Blanks and the line break around the path are trimmed before the file is looked up, and the
  // trimmed path is returned.
  EXPECT_EQ(resolve_codex_bin("  " + (dir / "codex").string() + " \n").value(), (dir / "codex").string());
  // A directory, a missing file and a blank path end in the same error. The message quotes the
  // path after trimming, so the blank one appears as an empty pair of backquotes.
  for (const std::string& bad : {dir.path().string(), (dir / "missing").string(), std::string("   ")}) {
    auto resolved = resolve_codex_bin(" " + bad + " ");
    ASSERT_FALSE(resolved);
    std::string trimmed = bad == "   " ? "" : bad;
    EXPECT_EQ(resolved.error(), AdapterError::make("codex_cli_missing", "Quillbay's managed Codex runtime is missing or invalid at `" +
                                                                            trimmed + "`. Open Runtime Health and repair Codex, then retry."));
  }
}

TEST(AppServer, CodexHomeComesFromTheEnvironmentUntrimmedElseTheUserHome) {
  EnvScope env;
  env.set("HOME", "/home/someone");
  // A value of blanks alone counts as unset and falls back to the user's home. A value with other
  // text is used exactly as it stands, blanks included.
  env.set("CODEX_HOME", "  ");
  EXPECT_EQ(resolve_codex_home(), "/home/someone/.codex");
  env.set("CODEX_HOME", " /x/home ");
  EXPECT_EQ(resolve_codex_home(), " /x/home ");
  env.set("CODEX_HOME", std::nullopt);
  EXPECT_EQ(resolve_codex_home(), "/home/someone/.codex");
}

TEST(AppServer, OverridesFollowAuthJsonAndTheMcpAddress) {
  test_support::TempDir home;
  EnvScope env;
  struct Case {
    const char* name;
    std::optional<std::string> quillbay_url, server_url;
    bool auth_json, include_mcp;
    std::vector<std::string> expected;
  };
  const std::string kBearer = "mcp_servers.quillbay.bearer_token_env_var=\"QUILLBAY_MCP_TOKEN\"";
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, false, true, {}},
      {"auth.json only", std::nullopt, std::nullopt, true, true, {"cli_auth_credentials_store=\"file\""}},
      {"fallback address", std::nullopt, "http://b", false, true,
       {"features.connectors=true", "mcp_servers.quillbay.url=\"http://b\"", kBearer}},
      {"blank turns it off", "", "http://b", false, true, {}},
      {"probes never", "http://a", std::nullopt, false, false, {}},
      {"escaped", " http://a/\"x\\y\n ", std::nullopt, true, true,
       {"cli_auth_credentials_store=\"file\"", "features.connectors=true",
        "mcp_servers.quillbay.url=\" http://a/\\\"x\\\\y\\n \"", kBearer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("QUILLBAY_MCP_URL", c.quillbay_url);
    env.set("MCP_SERVER_URL", c.server_url);
    // The rows share one home, so an auth.json left by an earlier row must go first. Removing one
    // that does not exist is no error.
    fs::remove(home / "auth.json");
    if (c.auth_json) fs::create_directory(home / "auth.json");  // anything that can be examined counts
    EXPECT_EQ(app_server_config_overrides(home.path().string(), c.include_mcp), c.expected);
  }
  EXPECT_EQ(toml_string_body(std::string("a\x01\x7f" "b\t", 5)), "a\\u0001\\u007Fb\\t");
}

TEST(AppServer, CommandLinePutsEachOverrideAfterItsConfigFlag) {
  AppServerLaunch launch;
  launch.codex_bin = "/opt/codex";
  launch.cwd = "/work";
  launch.codex_home = "/h";
  launch.overrides = {"a=1", "b=2"};
  auto command = app_server_command(launch);
  EXPECT_EQ(command.program(), "/opt/codex");
  // The overrides come before the "app-server" subcommand, in the order given.
  EXPECT_EQ(command.arguments(), (std::vector<std::string>{"--config", "a=1", "--config", "b=2", "app-server", "--listen", "stdio://"}));
  EXPECT_EQ(command.working_dir(), fs::path("/work"));
  EXPECT_EQ(command.env_value("CODEX_HOME"), "/h");
  // PATH was not set in the launch, so its presence shows that the child gets more than the
  // CODEX_HOME entry.
  EXPECT_TRUE(command.env_value("PATH"));
}

TEST(AppServer, AProgramThatCannotStartIsASpawnFailure) {
  test_support::TempDir dir;
  // resolve_codex_bin asks for a regular file and would accept this one, so the missing execute
  // bit shows up at the start of the process.
  std::ofstream(dir / "codex") << "not a program";  // a regular file without the execute bit
  AppServerLaunch launch;
  launch.codex_bin = (dir / "codex").string();
  launch.cwd = ".";
  launch.codex_home = dir.path().string();
  auto client = start_codex_app_server(launch);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, "codex_spawn_failed");
  // Compares the beginning alone, so text after the system's reason may vary.
  EXPECT_TRUE(client.error().message.starts_with("Could not start Quillbay's managed Codex CLI at `" + launch.codex_bin +
                                                  "`. Open Runtime Health and repair Codex, then retry. spawn error: Permission denied"))
      << client.error().message;
}

}  // namespace
}  // namespace codex_adapter
