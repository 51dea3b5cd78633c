/*
 * Starts a private session bus and a keyring daemon on it as child processes, then reaches that
 * keyring through command-line clients. The constructor's order matters: the bus prints its
 * address, the process environment and the keyring both receive that address, and polling ends
 * once the secrets name has an owner. A step that fails and returns early leaves ready_ false, and
 * the destructor still stops whichever children were started. Both children get a short
 * environment built by hand instead of this process's own.
 */
#include "support/secret_service_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/eventually.h"

namespace test_support {
namespace {

// A session bus that only routes: no activation, so a missing daemon stays missing.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts argv with the environment env; stdin from stdin_fd (or /dev/null), stdout to stdout_fd
// (or /dev/null), stderr to /dev/null. Spawned, not forked: a forked child that allocates can hang
// on an allocator lock held by another of the test's threads.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd, int stdout_fd) {
  // The pointers borrow the strings of argv and env, so both vectors must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_RDWR, 0);
  // The duplicate made by dup2 loses close-on-exec, so a pipe opened with O_CLOEXEC reaches the
  // child only as descriptor 0 or 1.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] has to be a full path.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Asks the child to end and blocks until it has been reaped. The guard matters because kill with
// -1 would signal every process this user may signal; setting pid back to -1 makes a second call
// do nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

SecretServiceDaemon::SecretServiceDaemon() {
  const auto home = home_.path();
  std::filesystem::create_directories(home / "run");
  // The runtime directory is for its owner alone (mode 0700), whatever the umask left.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  { std::ofstream(home / "bus.conf") << kBusConfig; }

  int address_pipe[2];
  if (pipe2(address_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // With --nofork the spawned pid stays the bus itself, which stop() relies on. Descriptor 1,
  // where the address is printed, is the pipe.
  bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + (home / "bus.conf").string(), "--nofork",
                    "--print-address=1"},
                   {"PATH=/usr/bin:/bin"}, -1, address_pipe[1]);
  // While this copy of the write end stayed open, a bus that died without printing would never
  // give the read below its end of file.
  close(address_pipe[1]);
  char buffer[512];
  std::string line;
  ssize_t n = 0;
  // The address may come in pieces, so reading goes on until a newline, end of file or an error.
  while (line.find('\n') == std::string::npos && (n = read(address_pipe[0], buffer, sizeof buffer)) > 0)
    line.append(buffer, static_cast<size_t>(n));
  close(address_pipe[0]);
  // Without a newline find gives npos and the whole text is kept; empty text means the bus printed
  // nothing.
  bus_address_ = line.substr(0, line.find('\n'));
  if (bus_address_.empty()) {
    ADD_FAILURE() << "dbus-daemon printed no address";
    return;
  }
  // Replaces an inherited address, so it has to come before a client in this process looks up the
  // session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);

  int password_pipe[2];
  if (pipe2(password_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // --unlock takes the password from standard input, and --foreground keeps the spawned pid valid
  // for stop().
  keyring_pid_ = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
                       {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                        "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_},
                       password_pipe[0], -1);
  close(password_pipe[0]);
  // Two bytes fit in the pipe's buffer, so this does not wait for the daemon to read.
  if (write(password_pipe[1], "pw", 2) != 2) ADD_FAILURE() << "could not hand the keyring its password";
  // No newline was sent; closing the last write end is what marks the end of the password.
  close(password_pipe[1]);

  // The daemon starts on its own time, which a busy machine stretches well past its usual second.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // NameHasOwner is answered by the bus itself, so asking works before the keyring is there. A
  // failed dbus-send prints no "boolean true" and simply leads to another try after 50 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    auto owned = run_command({"dbus-send", "--bus=" + bus_address_, "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"});
    if (owned.out.find("boolean true") != std::string::npos) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "gnome-keyring-daemon did not take org.freedesktop.secrets within " << kPatience.count() << " s";
}

// The keyring goes first because it is a client of the bus. home_ is destroyed after this body,
// when both processes have already ended.
SecretServiceDaemon::~SecretServiceDaemon() {
  stop(keyring_pid_);
  stop(bus_pid_);
}

// The first call constructs the daemon, and concurrent first calls wait for it. A failed start is
// not repeated: later calls return the same object, so running() tells whether it is usable.
SecretServiceDaemon& SecretServiceDaemon::shared() {
  static SecretServiceDaemon daemon;
  return daemon;
}

CommandResult SecretServiceDaemon::secret_tool(const std::vector<std::string>& args,
                                               const std::string& stdin_text) const {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The address is passed explicitly, so the call does not depend on what the process environment
  // holds by now.
  return run_command(argv, stdin_text, {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}});
}

// --print-reply makes dbus-send wait for the answer, so an error reply shows up as a non-zero exit
// code and gives false.
bool SecretServiceDaemon::lock_login_keyring() const {
  // The Secret Service's own Lock call (secret-tool's lock waits for a prompt that never comes).
  return run_command({"dbus-send", "--bus=" + bus_address_, "--print-reply", "--dest=org.freedesktop.secrets",
                      "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                      "array:objpath:/org/freedesktop/secrets/collection/login"})
             .exit_code == 0;
}

}  // namespace test_support
