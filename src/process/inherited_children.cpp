#include "process/inherited_children.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "process/process_table.h"

namespace inherited_children {

namespace {

// How often a child without a pidfd to wait on is looked at.
constexpr std::chrono::milliseconds kLookAgain{1000};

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
// second instead, and so is every child once its pidfds cannot be waited on (poll failed).
void reap_as_they_end(std::vector<pid_t> children) {
  struct Watched {
    pid_t pid;
    common::UniqueFd pidfd;
  };
  std::vector<Watched> watched;
  std::vector<pid_t> unwatched;
  for (pid_t pid : children) {
    common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd) watched.push_back({pid, std::move(pidfd)});
    else unwatched.push_back(pid);
  }
  std::vector<pollfd> fds;
  while (!watched.empty() || !unwatched.empty()) {
    if (watched.empty()) {
      std::this_thread::sleep_for(kLookAgain);
    } else {
      fds.clear();
      for (const Watched& child : watched) fds.push_back({child.pidfd.get(), POLLIN, 0});
      const int timeout_ms = unwatched.empty() ? -1 : static_cast<int>(kLookAgain.count());
      if (::poll(fds.data(), fds.size(), timeout_ms) >= 0) {
        for (size_t i = watched.size(); i-- > 0;)
          if (fds[i].revents != 0 && reaped(watched[i].pid))
            watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (errno != EINTR) {
        for (const Watched& child : watched) unwatched.push_back(child.pid);
        watched.clear();  // closes their pidfds
      }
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
