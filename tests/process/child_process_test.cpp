/*
 * Starts real programs through child_process and checks what reaches the child: search path,
 * directory, environment and open descriptors. The tests build a Command, then either run it to
 * its end with stdout_of and compare the output, or call spawn directly where the start must fail
 * and compare the error text.
 */
#include "process/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "process/process_runner.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failed run returns its error message in place of the output, so the caller's comparison shows
// the cause. The exit status is not looked at.
std::string stdout_of(child_process::Command command) {
  auto out = process_runner::command_output_with_timeout(std::move(command), 60s, "Probe");
  if (!out) return out.error().message();
  return std::string(out->stdout_bytes.begin(), out->stdout_bytes.end());
}

TEST(ChildProcess, RunsWithTheCommandsOwnPathDirectoryAndEnvironment) {
  test_support::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "work");
  // The ${NAME-unset} form prints unset for a missing variable but nothing for one that is set and
  // empty, so removing and emptying give different results.
  std::ofstream(dir / "bin/probe-tool") << "#!/bin/sh\nprintf '%s|%s|%s' \"$(pwd)\" \"${KEPT-unset}\" \"${DROPPED-unset}\"\n";
  fs::permissions(dir / "bin/probe-tool", fs::perms::owner_all);
  ::setenv("DROPPED", "parent", 1);

  // The program is looked up along the PATH the child gets, not the application's.
  child_process::Command command("probe-tool");
  command.env("PATH", (dir / "bin").string() + ":/usr/bin:/bin").env("KEPT", "yes").env_remove("DROPPED");
  command.current_dir(dir / "work");
  EXPECT_EQ(stdout_of(command), (dir / "work").string() + "|yes|unset");

  child_process::Command cleared("/usr/bin/env");
  cleared.env_clear().env("ONLY", "1");
  EXPECT_EQ(stdout_of(cleared), "ONLY=1\n");
}

TEST(ChildProcess, StartFailuresCarryTheOsText) {
  test_support::TempDir dir;
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  // The file above is created without an execute bit, hence error 13. In the last row it is the
  // missing working directory, not the program, that gives error 2.
  const std::pair<child_process::Command, const char*> rows[] = {
      {child_process::Command("quillbay-no-such-program"), "No such file or directory (os error 2)"},
      {child_process::Command((dir / "not-executable").string()), "Permission denied (os error 13)"},
      {child_process::Command("/bin/true").current_dir(dir / "missing"), "No such file or directory (os error 2)"},
  };
  for (const auto& [command, text] : rows) {
    auto child = child_process::spawn(command);
    ASSERT_FALSE(child.has_value()) << command.program();
    EXPECT_EQ(child.error(), text) << command.program();
  }
}

// The child would see only the text before a NUL: "a\0b" would reach it as "a".
TEST(ChildProcess, ANulByteAnywhereIsRefusedBeforeTheChildStarts) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal would be cut there before Command
  // saw it.
  const child_process::Command rows[] = {
      child_process::Command("/bin/echo").arg("a\0b"s),
      child_process::Command("/bin/echo\0x"s),
      child_process::Command("/bin/echo").current_dir("/tmp\0/x"s),
      child_process::Command("/bin/echo").env("KEY", "a\0b"s),
      child_process::Command("/bin/echo").env("K\0EY"s, "v"),
  };
  for (const auto& command : rows) {
    auto child = child_process::spawn(command);
    ASSERT_FALSE(child.has_value()) << command.program();
    EXPECT_EQ(child.error(), child_process::kNulByteMessage);
  }
}

TEST(ChildProcess, KeepsNoDescriptorOfTheApplicationButItsStandardStreams) {
  test_support::TempDir dir;
  // Opened without close-on-exec, as a library might.
  int leaked = ::open((dir / "file").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  child_process::Command command("/bin/sh");
  // With leaked at 5 the loop tests 0, 1, 2 and 5, and an inherited descriptor would give 0125.
  // When the last test fails the shell exits 1, which stdout_of ignores.
  command.args({"-c", "for fd in 0 1 2 " + std::to_string(leaked) + "; do [ -e /dev/fd/$fd ] && printf $fd; done"});
  command.stdin_mode(child_process::Stdio::null);
  EXPECT_EQ(stdout_of(command), "012");
  ::close(leaked);
}

}  // namespace
