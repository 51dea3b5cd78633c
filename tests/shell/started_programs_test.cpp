// The programs the desktop shell starts through GLib (a terminal window or a program the page runs,
// and the default program of a link or a file) start with no blocked signal and every signal at its
// default action, under a flood of termination signals at the application.
#include "shell/program_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/eventually.h"
#include "support/file_text.h"
#include "support/run_command.h"
#include "support/signal_flood.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(ShellStartedPrograms, AGlibSpawnStartsWithAnEmptyMaskAndDefaultActions) {
  const auto spawn_and_look = [](int) -> std::optional<std::string> {
    gchar* argv[] = {const_cast<gchar*>("sleep"), const_cast<gchar*>("60"), nullptr};
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       shell_programs::reset_signals_in_child, nullptr, &pid, nullptr))
      return std::nullopt;
    auto fault = test_support::started_signal_state_fault(pid);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return fault;
  };
  EXPECT_EQ(test_support::faults_under_a_flood(spawn_and_look, test_support::FloodAt::process, 20), 0);
}

// The default program of a "qbprobe:" link, named by the desktop's own files in folders of the
// test's, copies its signal state into a file named after the link. GIO reads those folders once,
// at its first look, so the links are opened by a fresh run of this test program (this test again,
// in the environment that names them; kSeenVariable says where the copies go).
constexpr const char* kSeenVariable = "QB_TEST_DEFAULT_PROGRAM_SEEN";

TEST(ShellStartedPrograms, TheDefaultProgramOfALinkStartsWithAnEmptyMaskAndDefaultActions) {
  if (const char* seen_dir = std::getenv(kSeenVariable)) {
    const fs::path seen = seen_dir;
    const auto open_and_look = [&](int n) -> std::optional<std::string> {
      const std::string name = std::to_string(n);
      if (Status opened = shell_programs::open_in_default_program("qbprobe://" + name); !opened)
        return "not opened: " + opened.error();
      if (!test_support::eventually([&] { return fs::exists(seen / name); })) return "the program did not report";
      return test_support::signal_state_fault_in(test_support::read_text(seen / name));
    };
    EXPECT_EQ(test_support::faults_under_a_flood(open_and_look, test_support::FloodAt::process, 8), 0);
    return;
  }
  test_support::TempDir dir;
  const fs::path data = dir / "data", config = dir / "config", seen = dir / "seen";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::create_directories(seen);
  const fs::path probe = dir / "probe.sh";
  // The shell reads its own status itself: while it forks a command (a grep) it blocks every
  // signal for a moment, which the command would see.
  std::ofstream(probe) << "#!/bin/sh\nn=${1#qbprobe://}\n"
                       << "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; done"
                       << " < /proc/$$/status > '" << seen.string() << "'/$n.part\nmv '" << seen.string() << "'/$n.part '"
                       << seen.string() << "'/$n\n";
  fs::permissions(probe, fs::perms::owner_all);
  std::ofstream(data / "applications" / "qb-mask-probe.desktop")
      << "[Desktop Entry]\nType=Application\nName=Mask probe\nExec=" << probe.string()
      << " %u\nMimeType=x-scheme-handler/qbprobe;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/qbprobe=qb-mask-probe.desktop\n";
  const auto run = test_support::run_command(
      {"/proc/self/exe", "--gtest_filter=ShellStartedPrograms.TheDefaultProgramOfALinkStartsWithAnEmptyMaskAndDefaultActions"},
      "",
      {{"XDG_DATA_HOME", data.string()},
       {"XDG_DATA_DIRS", data.string()},
       {"XDG_CONFIG_HOME", config.string()},
       {"XDG_CONFIG_DIRS", config.string()},
       {kSeenVariable, seen.string()}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

TEST(ShellStartedPrograms, ALinkNoProgramOpensFailsSayingWhy) {
  const Status opened = shell_programs::open_in_default_program("qb-no-such-scheme-9f2://x");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
}

}  // namespace
