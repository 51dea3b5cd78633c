#include "process/inherited_children.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "process/process_table.h"

namespace inherited_children {

namespace {

// Reaps pid when it has ended; whether it is gone (reaped now, or no longer a child to wait for).
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

// The children of this process that are still running once those that ended are reaped.
std::vector<pid_t> reap_ended_children() {
  std::vector<pid_t> running;
  const pid_t self = ::getpid();
  process_table::for_each_process([&](const process_table::ProcessEntry& entry) {
    if (entry.ppid == self && !reaped(entry.pid)) running.push_back(entry.pid);
  });
  return running;
}

// Waits for the children to end and reaps each as it does. A child is watched through a pidfd,
// which becomes readable when it ends; one the system gives no pidfd for is looked at once a
// second instead.
void reap_as_they_end(std::vector<pid_t> children) {
  std::vector<pollfd> watched;
  std::vector<pid_t> watched_pids, unwatched;
  for (pid_t pid : children) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      unwatched.push_back(pid);
      continue;
    }
    watched.push_back({pidfd, POLLIN, 0});
    watched_pids.push_back(pid);
  }
  while (!watched.empty() || !unwatched.empty()) {
    const int timeout_ms = unwatched.empty() ? -1 : 1000;
    if (::poll(watched.data(), watched.size(), timeout_ms) < 0 && errno != EINTR) return;
    for (size_t i = watched.size(); i-- > 0;) {
      if (watched[i].revents == 0 || !reaped(watched_pids[i])) continue;
      ::close(watched[i].fd);
      watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      watched_pids.erase(watched_pids.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::erase_if(unwatched, reaped);
  }
}

}  // namespace

void reap() {
  // A process started afresh has no child at all: nothing to look for.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return;
  std::vector<pid_t> running = reap_ended_children();
  if (running.empty()) return;
  // The thread blocks every signal: termination requests are the front door's to take.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread(reap_as_they_end, std::move(running)).detach();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace inherited_children
