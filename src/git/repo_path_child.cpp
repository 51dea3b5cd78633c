/*
 * Starts a program with posix_spawnp, gathers what it writes to standard output and standard error
 * through two pipes, and kills its process group when the deadline passes. The work goes in three
 * stages: spawn, read until both pipes are closed, then wait for the exit, with one give-up time
 * shared by the last two. An outcome comes back even after a timeout, holding the bytes read by
 * then.
 */
#include "git/repo_path_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/clock.h"
#include "common/os_error.h"

extern char** environ;

namespace git_workspace::repo_path_child {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Setting fd_ to -1 keeps the destructor from closing the same number again once it may belong
  // to another open file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads what is available; returns false at end of file or on error.
bool drain_once(int fd, std::string& into) {
  char buffer[8192];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // An interrupted read counts as still open; a read of 0 bytes is end of file and gives false.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

bool ChildOutcome::exited_successfully() const {
  return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<ChildOutcome> run_child_with_deadline(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds deadline) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(common::last_os_error_text());
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(common::last_os_error_text());
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With group 0 the child's group id equals its own pid, which kill(-pid) below relies on.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> raw_argv;
  for (const auto& arg : argv) raw_argv.push_back(const_cast<char*>(arg.c_str()));
  raw_argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, raw_argv[0], &actions, &attributes, raw_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(common::os_error_text(rc));
  // The parent must drop its write ends: while one is open, the reads never reach end of file and
  // the loop runs until the deadline.
  out_write.reset();
  err_write.reset();

  ChildOutcome outcome;
  const int64_t give_up_at = common::monotonic_millis() + deadline.count();
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    int64_t left = give_up_at - common::monotonic_millis();
    if (left <= 0) {
      outcome.timed_out = true;
      break;
    }
    // poll ignores an entry with a negative descriptor, so a stream already closed cannot wake the
    // loop again.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (out_open && fds[0].revents) out_open = drain_once(out_read.get(), outcome.stdout_bytes);
    if (err_open && fds[1].revents) err_open = drain_once(err_read.get(), outcome.stderr_bytes);
  }
  // The output is closed (or the time is up); the child still gets only what is left of the deadline
  // to exit, then its whole group is killed.
  while (!outcome.timed_out) {
    pid_t done = ::waitpid(pid, &outcome.wait_status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return outcome;
    if (common::monotonic_millis() >= give_up_at) {
      outcome.timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  ::kill(-pid, SIGKILL);
  // The killed child still has to be reaped, or it would stay behind as a zombie.
  while (::waitpid(pid, &outcome.wait_status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

}  // namespace git_workspace::repo_path_child
