#include "runtime/child_process.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(ChildProcess, RunsWithTheCommandsOwnPathDirectoryAndEnvironment) {
  test_support::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "work");
  std::ofstream(dir / "bin/probe-tool") << "#!/bin/sh\nprintf '%s|%s|%s' \"$(pwd)\" \"${KEPT-unset}\" \"${DROPPED-unset}\"\n";
  fs::permissions(dir / "bin/probe-tool", fs::perms::owner_all);
  ::setenv("DROPPED", "parent", 1);

  // The program is looked up along the PATH the child gets, not the application's.
  child_process::Command command("probe-tool");
  command.env("PATH", (dir / "bin").string() + ":/usr/bin:/bin").env("KEPT", "yes").env_remove("DROPPED");
  command.current_dir(dir / "work");
  auto out = child_process::output(command);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes, (dir / "work").string() + "|yes|unset");

  child_process::Command cleared("/usr/bin/env");
  cleared.env_clear().env("ONLY", "1");
  out = child_process::output(cleared);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout_bytes, "ONLY=1\n");
}

TEST(ChildProcess, StartFailuresCarryTheOsText) {
  test_support::TempDir dir;
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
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

}  // namespace
