/*
 * Checks the environment and folders an agent's command is given: a sandbox per worktree and
 * agent, caches shared between agents, and a PATH that can start with guard shims. The fixture
 * points the home and root variables into a temporary directory before a test calls the code,
 * which reads them at call time. Tests then pass a command through prepare and inspect both its
 * recorded environment changes and the disk. Further tests cover the name and path text helpers,
 * the clean-up of a sandbox and the lookup of runtime scripts.
 */
#include "process/command_guards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "process/cli_path.h"
#include "process/path_text.h"
#include "process/runtime_scripts.h"
#include "support/process_probe.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_guarded_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// The mask drops the file type bits, so 0100755 becomes 0755. The struct starts zeroed, so a
// failed stat yields mode 0 and not a stray value.
unsigned mode_of(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PathText, QuotedFormEscapesSpecialCharactersAndInvalidBytes) {
  EXPECT_EQ(path_text::quoted("/h\xC3\xA4/a\"b\\c\n\xFF\x1B"), "\"/h\xC3\xA4/a\\\"b\\\\c\\n\\xFF\\u{1b}\"");
  EXPECT_EQ(path_text::lossy("/a/\xFF"), "/a/\xEF\xBF\xBD");
}

TEST(SanitizeSandboxSegment, KeepsSafeCharactersAndNeverNamesAParent) {
  // Characters outside the kept set turn into dashes, then dashes at the ends are trimmed: "node
  // 42/" gives node-42- and ends as node-42. Inner runs are not collapsed, hence a--b. The check
  // for names made of dots has to follow the trimming, or "-..-" would come out as the parent
  // folder. Dots beside other characters stay, as in ..a.
  const std::pair<const char*, const char*> rows[] = {
      {"node 42/\xC3\xA4", "node-42"}, {"***", "unknown"}, {"-x-", "x"},     {"a -b", "a--b"},
      {"codex_run-1.2", "codex_run-1.2"}, {"", "unknown"},   {".", "unknown"}, {"..", "unknown"},
      {"...", "unknown"},            {"-..-", "unknown"}, {"a..b", "a..b"}, {"..a", "..a"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(command_guards::sanitize_sandbox_segment(input), expected) << input;
}

TEST(WorktreeSegment, TakesTheSanitisedLastComponent) {
  // There are two fallbacks. A path without a usable last component, or with one that is not valid
  // UTF-8, gives unknown-worktree. The name ... is a real component, so it reaches the sanitiser
  // and comes back as plain unknown.
  const std::pair<const char*, const char*> rows[] = {
      {"/repos/wt-1/", "wt-1"}, {"/repos/my tree", "my-tree"},          {"/", "unknown-worktree"},
      {"", "unknown-worktree"}, {"/repos/..", "unknown-worktree"}, {"/repos/\xFF", "unknown-worktree"},
      {"/repos/...", "unknown"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(command_guards::worktree_segment(input), expected) << input;
}

// A hermetic home, sandbox and cache root, PATH and resource folder holding the guard script.
class AgentEnvironment : public testing::Test {
 protected:
  // Runs before each test and writes these variables anew, so a test may point a root or the home
  // elsewhere without upsetting the next one.
  void SetUp() override {
    ::unsetenv("SHELL");  // no login-shell probe: the tool path is PATH plus fixed folders
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("QUILLBAY_AGENT_SANDBOX_ROOT", sandbox_root().c_str(), 1);
    ::setenv("QUILLBAY_SHARED_CACHE_ROOT", shared_root().c_str(), 1);
    write_guarded_file(dir_ / "resources/scripts/package-manager-guard.sh", "# guard\n");
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path sandbox_root() const { return dir_ / "agents"; }
  fs::path shared_root() const { return dir_ / "shared"; }
  fs::path guard_dir() const { return command_guards::guard_dir_for_home(home()); }
  // Must match the arguments in prepare: "codex 1" is sanitised to codex-1, and /repos/wt-7
  // contributes its last component.
  fs::path sandbox() const { return sandbox_root() / "wt-7" / "codex-1"; }

  platform::AppDirs dirs() const {
    platform::AppDirs dirs = platform::app_dirs_under(dir_ / "data");
    dirs.resource_dir = dir_ / "resources";
    return dirs;
  }

  Status prepare(child_process::Command& command, bool guards) const {
    // The worktree path need not exist, since the layout takes just its name.
    return command_guards::apply_agent_command_env_with_config(command, dirs(), "codex 1", "/repos/wt-7",
                                                               command_guards::GuardSettings{guards});
  }

  test_support::TempDir dir_;
};

TEST_F(AgentEnvironment, GuardsOnSetsTheWholeTableAndShims) {
  child_process::Command command("/bin/true");
  ASSERT_TRUE(prepare(command, true).has_value());

  // What lies under s belongs to one agent and goes with its sandbox; what lies under c is shared
  // and outlives it.
  const fs::path s = sandbox(), c = shared_root();
  const std::pair<const char*, std::string> expected[] = {
      {"AGENT_ID", "codex-1"},
      {"QUILLBAY_AGENT_ID", "codex-1"},
      {"AGENT_SANDBOX", s},
      {"QUILLBAY_AGENT_SANDBOX", s},
      {"QUILLBAY_SHARED_CACHE", c},
      {"TMPDIR", s / "tmp"},
      {"TMP", s / "tmp"},
      {"TEMP", s / "tmp"},
      {"XDG_CACHE_HOME", s / "cache"},
      {"TURBO_CACHE_DIR", s / "turbo"},
      {"NX_CACHE_DIRECTORY", s / "nx"},
      {"PYTHONPYCACHEPREFIX", s / "pycache"},
      {"CARGO_TARGET_DIR", s / "cargo-target"},
      {"npm_config_cache", c / "npm-cache"},
      {"YARN_CACHE_FOLDER", c / "yarn-cache"},
      {"pnpm_config_store_dir", c / "pnpm-store"},
      {"PLAYWRIGHT_BROWSERS_PATH", c / "playwright"},
      {"CYPRESS_CACHE_FOLDER", c / "cypress"},
      {"PIP_CACHE_DIR", c / "pip"},
      {"UV_CACHE_DIR", c / "uv"},
      {"GOCACHE", c / "go-cache"},
      {"XDG_STATE_HOME", s / "state"},
      {"PNPM_HOME", s / "pnpm-home"},
      {"CARGO_HOME", s / "cargo"},
      {"QUILLBAY_GUARD_REAL_PATH", cli_path::build_tool_path()},
      {"PATH", guard_dir().string() + ":" + cli_path::build_tool_path()},
      {"QUILLBAY_PACKAGE_MANAGER_GUARD", dir_ / "resources/scripts/package-manager-guard.sh"},
  };
  // The loop below would not notice an extra variable, so the size is compared as well.
  EXPECT_EQ(command.env_changes().size(), std::size(expected));
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(command.env_value(name), value) << name;
    // Values under either root name folders that must exist once the call returns. PATH and the
    // guard script lie outside both roots and skip this check.
    bool is_layout_dir = value.starts_with(sandbox_root().string()) || value.starts_with(shared_root().string());
    if (is_layout_dir) {
      EXPECT_TRUE(fs::is_directory(value)) << name;
    }
  }

  for (std::string_view name : command_guards::kGuardedCommands) {
    fs::path shim = guard_dir() / name;
    // The shim passes its own name ahead of the caller's arguments, so npm install x reaches the
    // guard as npm, install, x. The quoted "$@" keeps arguments with spaces whole, and exec lets
    // the guard's exit status become the shim's.
    EXPECT_EQ(read_file(shim), "#!/bin/sh\nexec /bin/sh \"$QUILLBAY_PACKAGE_MANAGER_GUARD\" \"" + std::string(name) +
                                   "\" \"$@\"\n");
    EXPECT_EQ(mode_of(shim), 0755u) << name;
  }
}

TEST_F(AgentEnvironment, IdenticalShimKeptButItsModeReset) {
  fs::path npm = guard_dir() / "npm", pip = guard_dir() / "pip";
  write_guarded_file(npm, command_guards::shim_content("npm"));
  write_guarded_file(pip, "#!/bin/sh\nexec old-guard pip \"$@\"\n");
  // Mode 0600 makes the shim unusable as a command although its content is right, so comparing
  // content alone would leave it broken.
  fs::permissions(npm, fs::perms::owner_read | fs::perms::owner_write);
  struct stat before {};
  ::stat(npm.c_str(), &before);

  child_process::Command command("/bin/true");
  ASSERT_TRUE(prepare(command, true).has_value());
  struct stat after {};
  ::stat(npm.c_str(), &after);
  // An unchanged inode rules out replacement by a new file, and an unchanged modification time
  // speaks against a rewrite in place. Changing the mode touches neither.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(mode_of(npm), 0755u);
  EXPECT_EQ(read_file(pip), command_guards::shim_content("pip"));
}

using StartupFileReads = AgentEnvironment;

// A pipe or a link in the place of a shim is never read (a pipe would hold the run's
// start, and a resumed run's at application start-up): it is replaced by the shim.
TEST_F(StartupFileReads, WhatIsNoRegularFileInAShimsPlaceIsReplacedUnread) {
  fs::create_directories(guard_dir());
  const fs::path npm = guard_dir() / "npm", pip = guard_dir() / "pip";
  // Opening a pipe for reading blocks until something opens it for writing, and nothing here does.
  ASSERT_EQ(::mkfifo(npm.c_str(), 0600), 0);
  write_file(dir_ / "elsewhere", command_guards::shim_content("pip"));
  // The link's target holds the right content, so code that followed the link would take it for a
  // good shim and leave it there.
  fs::create_symlink(dir_ / "elsewhere", pip);

  // Run in a child process with a time limit, so that a blocked read fails this test instead of
  // hanging the whole test program.
  const auto prepared = test_support::exit_status_in_child(
      [&] {
        child_process::Command command("/bin/true");
        return prepare(command, true) ? 0 : 1;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(prepared) << "preparing the run's environment did not return";
  EXPECT_EQ(*prepared, 0);
  for (const fs::path& shim : {npm, pip}) {
    // symlink_status does not follow links; with plain status a link to a regular file would pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shim))) << shim;
    EXPECT_EQ(read_file(shim), command_guards::shim_content(shim.filename().string()));
  }
}

TEST_F(AgentEnvironment, GuardsOffLeavesPathUnguarded) {
  child_process::Command command("/bin/true");
  ASSERT_TRUE(prepare(command, false).has_value());
  EXPECT_EQ(command.env_value("PATH"), command.env_value("QUILLBAY_GUARD_REAL_PATH"));
  EXPECT_FALSE(command.env_changes().contains("QUILLBAY_PACKAGE_MANAGER_GUARD"));
  EXPECT_EQ(command.env_value("CARGO_HOME"), (sandbox() / "cargo").string());
  EXPECT_FALSE(fs::exists(guard_dir()));

  // Full-access runs: the first group only, PATH untouched.
  child_process::Command bare("/bin/true");
  // This call sets up the sandbox and cache variables without the search path or the per-agent
  // tool homes.
  ASSERT_TRUE(command_guards::apply_agent_runtime_layout(bare, "codex 1", "/repos/wt-7").has_value());
  EXPECT_FALSE(bare.env_changes().contains("PATH"));
  EXPECT_FALSE(bare.env_changes().contains("XDG_STATE_HOME"));
  EXPECT_EQ(bare.env_value("TMPDIR"), (sandbox() / "tmp").string());
}

TEST_F(AgentEnvironment, FailuresNameThePathAndLeaveTheCommandUntouched) {
  write_guarded_file(dir_ / "plain-file", "x");
  ::setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (dir_ / "plain-file").c_str(), 1);
  child_process::Command command("/bin/true");
  auto status = prepare(command, false);
  ASSERT_FALSE(status.has_value());
  // A regular file stands where the root folder should be, so creating anything below it fails
  // with error 20. The message names the full sandbox path, not the component that stopped it.
  EXPECT_EQ(status.error(), "Failed to create agent runtime dir \"" + (dir_ / "plain-file/wt-7/codex-1").string() +
                                "\": Not a directory (os error 20)");
  // The folders must therefore be created before the first variable is recorded on the command.
  EXPECT_TRUE(command.env_changes().empty());

  ::setenv("HOME", (dir_ / "plain-file").c_str(), 1);
  // The sandbox root is still the plain file here, yet the guard folder's error is the one
  // expected: the shims are installed before the sandbox is created.
  status = prepare(command, true);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Failed to create command guard dir \"" +
                                command_guards::guard_dir_for_home(dir_ / "plain-file").string() +
                                "\": Not a directory (os error 20)");
}

TEST_F(AgentEnvironment, CleanupRemovesOnlyTheAgentsSandbox) {
  child_process::Command command("/bin/true");
  ASSERT_TRUE(prepare(command, false).has_value());
  write_guarded_file(sandbox() / "tmp/scratch", "x");
  write_guarded_file(sandbox_root() / "wt-7/other-agent/keep", "x");

  auto first = command_guards::cleanup_agent_sandbox("codex 1", "/repos/wt-7");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, sandbox());
  EXPECT_FALSE(fs::exists(sandbox()));
  // A sandbox that is already gone is a success with no path, so clean-up can be repeated.
  auto second = command_guards::cleanup_agent_sandbox("codex 1", "/repos/wt-7");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, std::nullopt);

  // An id of dots cannot reach the worktree's folder or the root.
  auto dots = command_guards::cleanup_agent_sandbox("..", "/repos/wt-7");
  // The id .. is sanitised to unknown, and wt-7/unknown does not exist, so there is nothing to
  // delete.
  ASSERT_TRUE(dots.has_value());
  EXPECT_EQ(*dots, std::nullopt);
  EXPECT_TRUE(fs::exists(sandbox_root() / "wt-7/other-agent/keep"));
  EXPECT_TRUE(fs::is_directory(shared_root() / "npm-cache"));
}

TEST_F(AgentEnvironment, SandboxRootCommandReturnsTheVariableUnchanged) {
  EXPECT_EQ(command_guards::get_agent_sandbox_root(), sandbox_root().string());
  // The variable is set for the invoked program alone. Its space and trailing slash must survive,
  // and the reply is a JSON string followed by a newline.
  auto reply = test_support::run_command({QB_INVOKE_PATH, "--data-dir", (dir_ / "data").string(), "get_agent_sandbox_root", "{}"},
                                         {}, {{"QUILLBAY_AGENT_SANDBOX_ROOT", "/srv/agent sandboxes/"}});
  EXPECT_EQ(reply.exit_code, 0) << reply.err;
  EXPECT_EQ(reply.out, "\"/srv/agent sandboxes/\"\n");

  ::unsetenv("QUILLBAY_AGENT_SANDBOX_ROOT");
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  EXPECT_EQ(command_guards::get_agent_sandbox_root(), (dir_ / "cache/quillbay/agents").string());
  // The two roots fall back separately: the shared one still follows its own variable.
  EXPECT_EQ(command_guards::runtime_roots().second, shared_root());
}

// An empty or blank root is no root: sandboxes and caches never land in (nor a clean-up delete
// from) whatever the working directory happens to be.
TEST_F(AgentEnvironment, EmptyRootsCountAsUnset) {
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  for (const char* value : {"", "  "}) {
    // The quotes make the blank value visible in a failure message.
    SCOPED_TRACE(std::string("\"") + value + "\"");
    ::setenv("QUILLBAY_AGENT_SANDBOX_ROOT", value, 1);
    ::setenv("QUILLBAY_SHARED_CACHE_ROOT", value, 1);
    EXPECT_EQ(command_guards::runtime_roots(),
              std::make_pair(dir_ / "cache/quillbay/agents", dir_ / "cache/quillbay/shared"));
    EXPECT_EQ(command_guards::get_agent_sandbox_root(), (dir_ / "cache/quillbay/agents").string());
    EXPECT_EQ(command_guards::agent_runtime_layout("codex 1", "/repos/wt-7").sandbox_dir,
              dir_ / "cache/quillbay/agents/wt-7/codex-1");
  }
}

TEST(RuntimeScriptPath, InstalledCopyFirstThenTheSourceTree) {
  test_support::TempDir dir;
  write_guarded_file(dir / "res/scripts/bash-adapter.cjs", "");
  write_guarded_file(dir / "tree/bash-adapter.cjs", "");
  write_guarded_file(dir / "tree/merge-review-runner.cjs", "");
  const fs::path res = dir / "res";
  const std::optional<fs::path> tree = dir / "tree";

  struct Row {
    const char* name;
    std::optional<fs::path> dev_dir;
    std::string expected;  // a path, or the error text
  };
  // Names are matched exactly against a known set before the disk is searched. The wrong case and
  // the relative path are therefore refused as unknown, whereas a known name that is in neither
  // place is reported as not found.
  const Row rows[] = {
      {"bash-adapter.cjs", tree, (res / "scripts/bash-adapter.cjs").string()},
      {"merge-review-runner.cjs", tree, (dir / "tree/merge-review-runner.cjs").string()},
      {"merge-review-runner.cjs", std::nullopt, "Runtime script not found: merge-review-runner.cjs"},
      {"Bash-adapter.cjs", tree, "Unknown runtime script: Bash-adapter.cjs"},
      {"../res/scripts/bash-adapter.cjs", tree, "Unknown runtime script: ../res/scripts/bash-adapter.cjs"},
  };
  for (const auto& row : rows) {
    auto found = runtime_scripts::runtime_script_path_in(res, row.dev_dir, row.name);
    EXPECT_EQ(found ? found->string() : found.error(), row.expected) << row.name;
  }
  // This development build finds the shipped scripts in the source tree.
  EXPECT_EQ(runtime_scripts::dev_scripts_dir(), fs::path(QB_SOURCE_DIR) / "scripts");
}

}  // namespace
