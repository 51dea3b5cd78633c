// Children on a pseudo-terminal: the session and controlling terminal they get, the descriptors they
// keep, the end of output once they are gone, the exit and signals through the pidfd, and the texts
// of a start that fails.
#include "process/pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fake_programs.h"
#include "support/temp_dir.h"

namespace {

using child_process::Command;
using process_pty::open_pty;
using process_pty::spawn_on_pty;

// Everything the child writes until the terminal reads end of file (EIO), or what came within the
// limit when it does not end.
std::string read_until_end(int master, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
  ADD_FAILURE() << "the terminal did not reach its end; read so far: " << out;
  return out;
}

// The fields of /proc/{pid}/stat after the command name: state, ppid, pgrp, session, tty_nr, tpgid.
std::vector<long> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string state;
  rest >> state;
  std::vector<long> fields;
  long value;
  for (int i = 0; i < 5 && rest >> value; ++i) fields.push_back(value);
  return fields;
}

TEST(PtyChild, LeadsANewSessionOnItsControllingTerminalWithOnlyItsStandardStreams) {
  auto pair = open_pty({30, 100});
  ASSERT_TRUE(pair) << pair.error();
  for (int fd : {pair->master.get(), pair->slave.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  const int master = pair->master.get();

  // A descriptor of the application opened without close-on-exec stays out of the child.
  test_support::TempDir dir;
  int leaked = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  Command command("/bin/sh");
  command.arg("-c").arg("read line; ls /proc/$$/fd | tr '\\n' ' '; echo; stty size; pwd").current_dir(dir.path());
  auto child = spawn_on_pty(command, std::move(pair->slave));
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = (*child)->pid();

  // Session leader, group leader, with the terminal as its controlling terminal in the foreground.
  auto stat = proc_stat(pid);
  ASSERT_EQ(stat.size(), 5u);
  EXPECT_EQ(stat[1], pid);     // process group
  EXPECT_EQ(stat[2], pid);     // session
  EXPECT_NE(stat[3], 0);       // controlling terminal
  EXPECT_EQ(stat[4], pid);     // its foreground group
  EXPECT_EQ(process_pty::foreground_process_group(master).value_or(-1), pid);

  ASSERT_EQ(::write(master, "go\n", 3), 3);
  // The parent holds no terminal side: the output ends with the child.
  const std::string out = read_until_end(master);
  EXPECT_NE(out.find("0 1 2 \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(dir.path().string()), std::string::npos) << out;
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code(), 0);
}

TEST(PtyChild, ArgumentZeroSizeAndSignalsThroughThePidfd) {
  auto pair = open_pty({2, 2});
  ASSERT_TRUE(pair);
  const int master = pair->master.get();
  ASSERT_TRUE(process_pty::set_window_size(master, {40, 120}));
  EXPECT_EQ(process_pty::window_size(master).value(), (process_pty::WindowSize{40, 120}));

  Command command("/bin/sh");
  command.arg("-c").arg("tr '\\0' '\\n' < /proc/$$/cmdline; echo ready; exec sleep 600");
  auto child = spawn_on_pty(command, std::move(pair->slave), "-custom");
  ASSERT_TRUE(child) << child.error();
  std::string seen;
  char buffer[512];
  while (seen.find("ready") == std::string::npos) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    seen.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(seen.rfind("-custom\r\n-c\r\n", 0), 0u) << seen;

  EXPECT_EQ((*child)->signal(SIGTERM).value_or(false), true);
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal(), SIGTERM);
  // Reaped: the pidfd reaches nothing any more, whatever now holds the process id.
  EXPECT_EQ((*child)->signal(SIGTERM).value_or(true), false);
}

TEST(PtyChild, AStartThatFailsInTheChildReportsItsReason) {
  test_support::TempDir dir;
  const auto no_interpreter = test_support::write_script(dir / "bin", "shell", "true");
  // A script whose interpreter is missing fails at exec.
  {
    std::ofstream(no_interpreter) << "#!/nonexistent/interpreter\n";
  }
  struct Case {
    std::string program;
    std::filesystem::path folder;
    std::string error;
  };
  const Case cases[] = {
      {no_interpreter.string(), dir.path(), "No such file or directory (os error 2)"},
      {"/bin/sh", dir / "missing", "No such file or directory (os error 2)"},
      {"sh", dir.path(), "No such file or directory (os error 2)"},  // names are resolved by the caller
      {std::string("/bin/sh\0x", 9), dir.path(), "program contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto pair = open_pty({24, 80});
    ASSERT_TRUE(pair);
    Command command(c.program);
    command.current_dir(c.folder);
    auto child = spawn_on_pty(command, std::move(pair->slave));
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
}

}  // namespace
