// The package-manager guard as agents meet it: a shim first on PATH runs the guard script, which
// refuses dependency changes and hands everything else to the real tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "process/command_guards.h"
#include "process/process_runner.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Taken from the source tree, so these tests run the script as it stands there.
const std::string kGuardScript = std::string(QB_SOURCE_DIR) + "/scripts/package-manager-guard.sh";

// Stand-ins for the real tools: each prints its name and arguments and notes that it ran.
void write_fake_tools(const fs::path& bin, const fs::path& ran_log) {
  fs::create_directories(bin);
  for (std::string_view name : command_guards::kGuardedCommands) {
    fs::path tool = bin / name;
    std::ofstream(tool) << "#!/bin/sh\necho \"real " << name << " $*\"\necho \"" << name << " $*\" >> \"" << ran_log.string()
                        << "\"\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
}

std::string text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(GuardShims, RefuseNpmInstallAndPassVersionThroughToTheRealTool) {
  test_support::TempDir dir;
  write_fake_tools(dir / "real-bin", dir / "ran.log");
  ::unsetenv("SHELL");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("PATH", ((dir / "real-bin").string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "agents").c_str(), 1);
  ::setenv("QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").c_str(), 1);
  const platform::AppDirs dirs = platform::app_dirs_under(dir / "data");

  auto run = [&](std::vector<std::string> args) {
    child_process::Command command("npm");
    command.args(args);
    auto prepared = command_guards::apply_agent_command_env_with_config(command, dirs, "agent-1", dir / "wt",
                                                                        command_guards::GuardSettings{true});
    EXPECT_TRUE(prepared.has_value()) << prepared.error();
    auto out = process_runner::command_output_with_timeout(std::move(command), 60s, "npm");
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return *out;
  };

  auto refused = run({"install", "left-pad"});
  // Status 126 marks a refusal and differs from 127, which the guard uses for a tool it cannot
  // find.
  EXPECT_EQ(refused.status.code(), 126);
  EXPECT_NE(text(refused.stderr_bytes).find("Quillbay blocked `npm install`"), std::string::npos) << text(refused.stderr_bytes);
  // Checked before the second call, because the permitted --version run creates the log.
  EXPECT_FALSE(fs::exists(dir / "ran.log"));

  auto version = run({"--version"});
  EXPECT_TRUE(version.status.success()) << text(version.stderr_bytes);
  EXPECT_EQ(text(version.stdout_bytes), "real npm --version\n");
}

TEST(GuardScript, RefusesDependencyChangesOfEveryTool) {
  test_support::TempDir dir;
  write_fake_tools(dir / "real-bin", dir / "ran.log");
  struct Row {
    std::vector<std::string> args;
    bool refused;
  };
  // The guard has to find the subcommand behind leading options and their values: in npm --prefix
  // app i x, app belongs to --prefix and i is the short form of install. In the same way +nightly
  // is a toolchain choice ahead of add. Some decisions need a second word, as npm audit passes but
  // npm audit fix does not, and uv pip list passes but uv pip install does not. Bare yarn is
  // refused because it installs.
  const Row rows[] = {
      {{"npm", "--prefix", "app", "i", "x"}, true}, {{"npm", "audit", "fix"}, true},   {{"npm", "run", "test"}, false},
      {{"npm", "audit"}, false},                    {{"pnpm", "add", "x"}, true},      {{"pnpm", "-C", "app", "test"}, false},
      {{"yarn"}, true},                             {{"yarn", "--version"}, false},    {{"yarn", "build"}, false},
      {{"bun", "add", "x"}, true},                  {{"bun", "run", "dev"}, false},    {{"pip", "install", "x"}, true},
      {{"pip3", "-q", "uninstall", "x"}, true},     {{"pip", "--version"}, false},     {{"poetry", "lock"}, true},
      {{"poetry", "run", "pytest"}, false},         {{"uv", "pip", "install", "x"}, true}, {{"uv", "pip", "list"}, false},
      {{"uv", "sync"}, true},                       {{"cargo", "+nightly", "add", "serde"}, true},
      {{"cargo", "build"}, false},                  {{"cargo", "update"}, true},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv{"/bin/sh", kGuardScript};
    // This is the argument order a shim produces: the script, the tool's name, then the caller's
    // arguments.
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto result = test_support::run_command(argv, {}, {{"QUILLBAY_GUARD_REAL_PATH", (dir / "real-bin").string()}});
    // The label for failure messages takes the first two words at most, since the bare yarn row
    // has just one.
    std::string shown = row.args[0] + " " + (row.args.size() > 1 ? row.args[1] : "");
    if (row.refused) {
      EXPECT_EQ(result.exit_code, 126) << shown;
      EXPECT_NE(result.err.find("Quillbay blocked"), std::string::npos) << shown;
      EXPECT_EQ(result.out, "") << shown;
    } else {
      EXPECT_EQ(result.exit_code, 0) << shown << ": " << result.err;
      // rfind with start position 0 can match at the beginning alone, which makes this a prefix
      // test.
      EXPECT_EQ(result.out.rfind("real " + row.args[0], 0), 0u) << shown;
    }
  }
}

TEST(GuardScript, MissingRealToolIsReportedNotLooped) {
  test_support::TempDir dir;
  fs::path guard_dir = command_guards::guard_dir_for_home(dir / "home");
  // The shims are the one place on the PATH below where npm exists. A guard that accepted its own
  // shim as the real tool would start itself again through it without end.
  ASSERT_TRUE(command_guards::install_guard_shims(guard_dir).has_value());
  // Without the real search path the guard searches PATH but never runs its own shim again.
  auto result = test_support::run_command({"/bin/sh", kGuardScript, "npm", "--version"}, {},
                                          {{"QUILLBAY_GUARD_REAL_PATH", ""},
                                           {"PATH", guard_dir.string() + ":" + (dir / "nothing").string()},
                                           {"QUILLBAY_PACKAGE_MANAGER_GUARD", kGuardScript}});
  // Status 127 is what shells return for a command that is not found, so callers see the usual
  // result.
  EXPECT_EQ(result.exit_code, 127);
  EXPECT_NE(result.err.find("npm was not found on the tool path"), std::string::npos) << result.err;
}

}  // namespace
