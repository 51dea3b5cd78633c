/*
 * Checks how the search path for tools is put together and used: from the current PATH, folders
 * under the home directory, a fixed system list and the PATH a login shell reports. The
 * path-building tests pass their inputs as arguments, while the lookup test sets the process
 * environment first because the lookup reads it there. Login shells are played by small scripts,
 * which lets the tests choose failure, silence or a hang.
 */
#include "process/cli_path.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

void make_dirs(const fs::path& root, std::initializer_list<const char*> rels) {
  for (const char* rel : rels) fs::create_directories(root / rel);
}

void write_file(const fs::path& file, const std::string& content, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
  fs::permissions(file, perms);
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again. An empty from would match without end, so it must hold at least one character.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(PushUnique, ComparesPathsComponentByComponent) {
  struct Row {
    const char* present;
    const char* candidate;
    bool added;
  };
  // Doubled slashes, a trailing slash and an inner dot make no difference, but case, a leading
  // slash, a leading dot and a closing .. do: /usr/bin/.. is not resolved to /usr.
  const Row rows[] = {
      {"/usr/bin", "/usr//bin/", false}, {"/usr/bin", "/usr/./bin", false}, {"/usr/local/bin/", "/usr/local/bin", false},
      {"/usr/bin", "/Usr/bin", true},    {"/usr/bin", "usr/bin", true},     {"a", "./a", true},
      {"/usr/bin", "/usr/bin/..", true},
  };
  for (const auto& row : rows) {
    std::vector<fs::path> list{row.present};
    cli_path::push_unique(list, row.candidate);
    EXPECT_EQ(list.size(), row.added ? 2u : 1u) << row.present << " vs " << row.candidate;
  }
}

TEST(BuildToolPath, OrdersCurrentUserSystemAndLoginEntries) {
  test_support::TempDir home;
  // Version 20.0.0 has no bin folder, so it must not show up in the result.
  make_dirs(home.path(), {".nvm/versions/node/9.11.2/bin", ".nvm/versions/node/18.20.1/bin",
                          ".nvm/versions/node/22.3.0/bin", ".nvm/versions/node/20.0.0",
                          ".fnm/node-versions/v20.1.0/installation/bin", ".local/bin", "Library/pnpm"});
  write_file(home / ".nvm/versions/node/stray", "not a version");
  test_support::TempDir bare_home;
  test_support::TempDir colon_parent;
  fs::path colon_home = colon_parent / "odd:home";
  make_dirs(colon_home, {".local/bin"});

  struct Row {
    const char* name;
    std::optional<std::string> current;
    std::optional<fs::path> home;
    std::optional<std::string> login;
    std::string expected;  // {H} stands for the home folder
  };
  // Byte order puts 9.11.2 before 22.3.0 and 18.20.1, because the first characters compare as 9 >
  // 2 > 1. A fixed folder that is already present is not added again: with /usr/bin current, the
  // tail is the fixed list without it. A colon inside a folder name cannot be expressed in PATH,
  // so that row expects the plain fixed list, without /usr/bin moved to the front.
  const Row rows[] = {
      {"duplicates in PATH stay", "/usr/bin:/usr/bin", {}, {}, "/usr/bin:/usr/bin:" + replace_all(kFixed, ":/usr/bin", "")},
      {"trailing separator is the same path", "/usr/local/bin/", {}, {},
       "/usr/local/bin/:" + replace_all(kFixed, ":/usr/local/bin", "")},
      {"unset PATH and no per-user folders", {}, bare_home.path(), {}, kFixed},
      {"per-user folders byte-wise descending", {}, home.path(), {},
       "{H}/.nvm/versions/node/9.11.2/bin:{H}/.nvm/versions/node/22.3.0/bin:{H}/.nvm/versions/node/18.20.1/bin:"
       "{H}/.fnm/node-versions/v20.1.0/installation/bin:{H}/.local/bin:{H}/Library/pnpm:" +
           kFixed},
      {"login shell adds only new entries, at the end", "/usr/bin", {}, "/custom/bin:/usr/bin",
       "/usr/bin:" + replace_all(kFixed, ":/usr/bin", "") + ":/custom/bin"},
      {"an entry holding a colon falls back to the system folders", "/usr/bin", colon_home, {}, kFixed},
  };
  for (const auto& row : rows) {
    std::string got = cli_path::build_tool_path_from({row.current, row.home, row.login});
    EXPECT_EQ(got, replace_all(row.expected, "{H}", home.path().string())) << row.name;
  }
}

TEST(LoginShellProbe, ReportsTheShellsPathOrNothing) {
  test_support::TempDir dir;
  // Writes an executable script and returns its path, which the probe then starts as if it were
  // the user's shell.
  auto shell = [&](const char* name, const std::string& body) {
    fs::path file = dir / name;
    write_file(file, "#!/bin/sh\n" + body + "\n");
    return file.string();
  };
  // The real probe command run by a stand-in shell: it must get "-lc" and the printf command.
  std::string echoing = shell("echoing", "[ \"$1\" = -lc ] || exit 9\nPATH=' /custom/bin:/usr/bin\n'\neval \"$2\"");
  // Deadlines the stand-ins answer well within, however busy the machine.
  EXPECT_EQ(cli_path::probe_login_shell_path(echoing, 30s), "/custom/bin:/usr/bin");

  // The failing shell does print /x, but its exit status 1 voids the output.
  const std::pair<const char*, std::optional<std::string>> nothing[] = {
      {"unset", std::nullopt},
      {"blank", std::string("  ")},
      {"failing", shell("failing", "printf /x; exit 1")},
      {"silent", shell("silent", "exit 0")},
      {"missing", (dir / "absent").string()},
  };
  for (const auto& [name, value] : nothing) EXPECT_EQ(cli_path::probe_login_shell_path(value, 30s), std::nullopt) << name;

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cli_path::probe_login_shell_path(shell("slow", "sleep 60; printf /late"), 200ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // the deadline's, not the shell's minute
}

TEST(LoginShellProbe, AShellThatDoesNotAnswerLeavesNoThreadOrProcessBehind) {
  test_support::TempDir dir;
  fs::path script = dir / "hanging";
  // A login shell stuck in a start-up file, with a helper of its own.
  write_file(script, "#!/bin/sh\necho $$ > '" + (dir / "group").string() + "'\nsleep 30 &\nsleep 30\n");
  // Taken before the probe, since the comparison below holds only if its helper threads have ended
  // by the time it returns.
  const size_t threads_before = test_support::thread_count();
  // The deadline leaves a busy machine's shell time to note its pid.
  EXPECT_EQ(cli_path::probe_login_shell_path(script.string(), 2000ms), std::nullopt);
  EXPECT_EQ(test_support::thread_count(), threads_before);
  auto group = test_support::read_pid(dir / "group");
  ASSERT_TRUE(group);
  // The noted pid doubles as the process group id, so the background sleep is covered too. That
  // sleep is not a direct child of this process and cannot be reaped here, hence a wait instead of
  // a single check.
  EXPECT_TRUE(test_support::group_gone_within(*group));
  // The shell itself was reaped: no zombie of ours remains.
  EXPECT_NE(::kill(*group, 0), 0);
}

TEST(FindOnToolPath, TakesTheEarliestExistingEntry) {
  test_support::TempDir dir;
  // Two folders hold a tool of this name, so their order along PATH decides. The entry ahead of
  // them does not exist and must be passed over.
  write_file(dir / "first/tool", "");
  write_file(dir / "second/tool", "");
  make_dirs(dir.path(), {"second/folder-tool"});
  ::unsetenv("SHELL");  // no login-shell probe in this process
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("PATH", ((dir / "empty").string() + ":" + (dir / "first").string() + ":" + (dir / "second").string()).c_str(), 1);

  EXPECT_EQ(cli_path::find_on_tool_path("tool"), (dir / "first/tool").string());
  // A directory counts as a hit, because the lookup does not insist on a regular file.
  EXPECT_EQ(cli_path::find_on_tool_path("folder-tool"), (dir / "second/folder-tool").string());
  EXPECT_EQ(cli_path::find_on_tool_path((dir / "second/tool").string()), (dir / "second/tool").string());
  EXPECT_EQ(cli_path::find_on_tool_path("quillbay-no-such-tool"), std::nullopt);
}

}  // namespace
