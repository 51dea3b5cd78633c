#include "process/pty_child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/os_error.h"
#include "platform/termination_signals.h"

namespace process_pty {

using child_process::UniqueFd;

namespace {

// waitid's id type for a pidfd (Linux 5.4); glibc 2.36 does not name it yet (and its pidfd
// functions lack C linkage in C++, so the system calls are made directly).
constexpr idtype_t kWaitPidfd = static_cast<idtype_t>(3);

// The terminal side, opened through the controlling side itself where the kernel allows it (no
// lookup of its name that another process could race), else by name.
Result<UniqueFd> open_terminal_side(int master) {
  UniqueFd slave(::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave) return slave;
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return fail(common::last_os_error_text());
  slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail(common::last_os_error_text());
  return slave;
}

Status refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) return fail(std::string(what) + " contains a NUL byte");
  return {};
}

// Reports errno on the error pipe and ends the child; only async-signal-safe calls.
[[noreturn]] void fail_in_child(int error_pipe) {
  const int error = errno;
  (void)!::write(error_pipe, &error, sizeof error);
  ::_exit(127);
}

// The child between fork and exec: only async-signal-safe calls, nothing allocated.
[[noreturn]] void exec_in_child(int slave, int error_pipe, const char* path, char* const* argv, char* const* envp,
                                const char* cwd) {
  // No signal blocked or ignored, whatever the application itself uses.
  termination_signals::reset_signals_in_child();

  if (::setsid() < 0) fail_in_child(error_pipe);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail_in_child(error_pipe);
  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(slave, fd) < 0) fail_in_child(error_pipe);
  if (slave > 2) ::close(slave);
  // Whatever the application opened without close-on-exec stays out of the shell; the error pipe
  // is close-on-exec already and goes with the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != error_pipe) ::close(fd);
  }
  if (cwd && ::chdir(cwd) != 0) fail_in_child(error_pipe);
  ::execve(path, argv, envp);
  fail_in_child(error_pipe);
}

}  // namespace

Result<PtyPair> open_pty(WindowSize size) {
  PtyPair pair;
  pair.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master) return fail(common::last_os_error_text());
  if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0)
    return fail(common::last_os_error_text());
  pair.slave = TRY(open_terminal_side(pair.master.get()));
  TRY(set_window_size(pair.master.get(), size));
  return pair;
}

Status set_window_size(int fd, WindowSize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return fail(common::last_os_error_text());
  return {};
}

Result<WindowSize> window_size(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail(common::last_os_error_text());
  return WindowSize{ws.ws_row, ws.ws_col};
}

Result<pid_t> foreground_process_group(int master_fd) {
  pid_t group = ::tcgetpgrp(master_fd);
  if (group < 0) return fail(common::last_os_error_text());
  return group;
}

Result<bool> signal_process_group(pid_t group, int sig) {
  if (group <= 0) return fail(common::os_error_text(EINVAL));
  if (::kill(-group, sig) == 0) return true;
  if (errno == ESRCH) return false;
  return fail(common::last_os_error_text());
}

Result<bool> PtyChild::signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0) return true;
  if (errno == ESRCH) return false;
  return fail(common::last_os_error_text());
}

Result<child_process::ExitStatus> PtyChild::wait() {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(kWaitPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(common::last_os_error_text());
  // The wait status as waitpid would have reported it.
  int raw = 0;
  if (info.si_code == CLD_EXITED) raw = (info.si_status & 0xff) << 8;
  else if (info.si_code == CLD_DUMPED) raw = (info.si_status & 0x7f) | 0x80;
  else raw = info.si_status & 0x7f;
  return child_process::ExitStatus(raw);
}

Result<std::shared_ptr<PtyChild>> spawn_on_pty(const child_process::Command& command, UniqueFd slave,
                                               const std::optional<std::string>& argv0) {
  const std::string& path = command.program();
  if (path.find('/') == std::string::npos) return fail(common::os_error_text(ENOENT));
  TRY(refuse_nul(path, "program"));

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> argv_text;
  argv_text.push_back(argv0.value_or(path));
  argv_text.insert(argv_text.end(), command.arguments().begin(), command.arguments().end());
  for (const auto& a : argv_text) TRY(refuse_nul(a, "argument"));
  std::vector<std::string> env_text = command.environment_entries();
  for (const auto& e : env_text) TRY(refuse_nul(e, "environment variable"));
  std::string cwd_text = command.working_dir() ? command.working_dir()->string() : std::string();
  TRY(refuse_nul(cwd_text, "working folder"));
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = command.working_dir() ? cwd_text.c_str() : nullptr;

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return fail(common::last_os_error_text());
  UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(common::last_os_error_text());
  if (pid == 0) exec_in_child(slave.get(), error_write.get(), path.c_str(), argv.data(), envp.data(), cwd);

  slave.reset();
  error_write.reset();
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd_error = pidfd ? 0 : errno;

  // The pipe closes with the exec; an errno arrives instead when the child failed before it.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0 || pidfd_error != 0) {
    if (n <= 0) ::kill(pid, SIGKILL);  // started, but cannot be watched
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail(common::os_error_text(n > 0 ? child_error : pidfd_error));
  }
  return std::make_shared<PtyChild>(pid, std::move(pidfd));
}

}  // namespace process_pty
