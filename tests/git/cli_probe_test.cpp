#include "git/cli_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/app_handle.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "support/fake_programs.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace git_workspace {
void PrintTo(const CliToolStatus& s, std::ostream* os) {
  *os << "{installed=" << s.installed << " version=" << s.version.value_or("<none>")
      << " error=" << s.error.value_or("<none>") << "}";
}
}  // namespace git_workspace

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git_workspace::CliToolStatus;
using git_workspace::run_cli_probe;

// Stand-in programs first on PATH.
class CliProbe : public ::testing::Test {
 protected:
  fs::path bin() const { return dir_ / "bin"; }
  void script(const std::string& name, const std::string& body) { test_support::write_script(bin(), name, body); }
  // Declared before path_, whose initializer reads it. Destruction runs in reverse, so the PATH
  // change goes before the directory.
  test_support::TempDir dir_;
  test_support::PathPrefix path_{dir_ / "bin"};
};

TEST_F(CliProbe, ReadsVersionOrErrorFromWhatTheProgramSaid) {
  // On success the trimmed stdout wins over stderr; on failure stderr wins, with stdout as the
  // fallback. A program that says nothing succeeds without a version or fails with the generic
  // text, which also covers death by a signal. In bad-utf8, octal 377 is the byte 0xFF, which is
  // invalid in UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  struct Case {
    std::string name;
    std::string body;
    CliToolStatus expected;
  } cases[] = {
      {"stdout-only", "printf ' tool 1.2.3 \\n\\n'", {true, "tool 1.2.3", std::nullopt}},
      {"stderr-only", "echo 'tool 2.0' >&2", {true, "tool 2.0", std::nullopt}},
      {"both-ok", "echo out; echo err >&2", {true, "out", std::nullopt}},
      {"silent-ok", "exit 0", {true, std::nullopt, std::nullopt}},
      {"silent-fail", "exit 1", {false, std::nullopt, "`silent-fail` returned a non-zero exit status."}},
      {"fail-stderr", "echo 'Logged in? no'; echo ' Not logged in ' >&2; exit 1", {false, std::nullopt, "Not logged in"}},
      {"fail-stdout", "echo 'Not logged in'; exit 3", {false, std::nullopt, "Not logged in"}},
      {"killed", "kill -KILL $$", {false, std::nullopt, "`killed` returned a non-zero exit status."}},
      {"bad-utf8", "printf 'v\\377\\n'", {true, "v\xEF\xBF\xBD", std::nullopt}},
      {"echo-args", "echo \"$#:$*\"", {true, "2:login status", std::nullopt}},
      // Standard input is empty: a program that reads it ends at once.
      {"reads-stdin", "cat; echo done", {true, "done", std::nullopt}},
  };
  for (const auto& c : cases) {
    script(c.name, c.body);
    // The echo-args script prints its argument count first, so "2:login status" shows that the two
    // words arrive as separate arguments.
    std::vector<std::string> args = c.name == "echo-args" ? std::vector<std::string>{"login", "status"}
                                                          : std::vector<std::string>{"--version"};
    EXPECT_EQ(run_cli_probe(c.name, args), c.expected) << c.name;
  }
}

TEST_F(CliProbe, ProgramsThatCannotStartGiveTheSystemText) {
  fs::create_directories(bin());
  // A stream creates the file without execute permission, so it exists but cannot be run. The
  // directory is made by hand above because script() is not used here.
  std::ofstream(bin() / "not-executable") << "#!/bin/sh\necho hi\n";
  EXPECT_EQ(run_cli_probe("quillbay-no-such-tool", {"--version"}),
            (CliToolStatus{false, std::nullopt, "No such file or directory (os error 2)"}));
  EXPECT_EQ(run_cli_probe("not-executable", {"--version"}),
            (CliToolStatus{false, std::nullopt, "Permission denied (os error 13)"}));
  // A name containing a slash skips the PATH search, yet must give the same text as the bare name.
  EXPECT_EQ(run_cli_probe((bin() / "not-executable").string(), {"--version"}),
            (CliToolStatus{false, std::nullopt, "Permission denied (os error 13)"}));
}

TEST_F(CliProbe, DeadlineStopsTheProgramWithEverythingItStarted) {
  // The probe leads its own process group: its id is the group's.
  const fs::path pid_file = dir_ / "hangs.pid";
  // The background sleep joins the shell's process group and inherits its output streams, so
  // ending the shell alone would leave a process behind that still holds them.
  script("hangs", "echo $$ > '" + pid_file.string() + "'\necho starting >&2\nsleep 60 &\nwait");
  // The deadline leaves a busy machine's shell time to note its pid and print.
  const auto start = std::chrono::steady_clock::now();
  auto status = run_cli_probe("hangs", {"login", "status"}, 2000ms);
  // The bound lies well above the 2 s deadline and below the 60 s sleep, so a probe that waited
  // for the sleep would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(status, (CliToolStatus{false, std::nullopt, "hangs login status timed out after 2000ms. stderr=starting"}));
  auto group = test_support::read_pid(pid_file);
  ASSERT_TRUE(group);
  // Checks the whole group, which covers the sleep as well as the shell.
  EXPECT_TRUE(test_support::group_gone_within(*group));
}

TEST_F(CliProbe, EnvironmentCheckRunsTheFiveProbesInOrder) {
  const fs::path calls = dir_ / "calls.log";
  const std::string record = "echo \"$(basename \"$0\") $*\" >> '" + calls.string() + "'\n";
  script("codex", record +
                      "case \"$1\" in --version) echo 'codex-cli 9.9.9';; login) echo 'Not logged in' >&2; exit 1;; esac");
  script("claude", record + "case \"$1\" in --version) echo '3.0.0 (Claude Code)';; auth) echo 'Logged in';; esac");

  // No git script is written, so this probe finds the machine's real git further along PATH.
  auto env = git_workspace::check_local_environment();
  EXPECT_TRUE(env.git.installed);
  EXPECT_TRUE(env.git.version->starts_with("git version ")) << *env.git.version;
  EXPECT_EQ(env.codex, (CliToolStatus{true, "codex-cli 9.9.9", std::nullopt}));
  EXPECT_EQ(env.codex_auth, (CliToolStatus{false, std::nullopt, "Not logged in"}));
  EXPECT_EQ(env.claude, (CliToolStatus{true, "3.0.0 (Claude Code)", std::nullopt}));
  EXPECT_EQ(env.claude_auth, (CliToolStatus{true, "Logged in", std::nullopt}));
  // The real git adds no line, so the log shows the order of the other four probes.
  std::ifstream in(calls);
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "codex --version\ncodex login status\nclaude --version\nclaude auth status\n");
}

TEST_F(CliProbe, EnvironmentCheckWithoutTheAgentToolsAsACommand) {
  // PATH holds git alone.
  auto git = test_support::find_on_path("git");
  ASSERT_TRUE(git);
  fs::create_directories(dir_ / "only-git");
  fs::create_symlink(*git, dir_ / "only-git/git");
  test_support::PathPrefix only_git(dir_ / "only-git", /*replace=*/true);

  command_registry::CommandTable table;
  page_commands::register_repo_setup_commands(table);
  app::AppHandle& app = test_support::program_lifetime_app(dir_ / "app");
  auto reply = command_registry::invoke_and_wait(table, app, "check_local_environment",
                                                 command_registry::Payload::from_json(common::Json::object()));
  ASSERT_TRUE(reply) << reply.error();
  const std::string missing = R"j({"installed":false,"version":null,"error":"No such file or directory (os error 2)"})j";
  // The version depends on the machine, so it is taken from the reply and spliced into the
  // expected text. Comparing compact text also pins the key order and the explicit nulls.
  const std::string git_version = (*reply)["git"]["version"].get<std::string>();
  EXPECT_EQ(common::to_compact(*reply), R"({"git":{"installed":true,"version":")" + git_version +
                                            R"(","error":null},"codex":)" + missing + R"(,"codex_auth":)" +
                                            missing + R"(,"claude":)" + missing + R"(,"claude_auth":)" + missing +
                                            "}");
}

}  // namespace
