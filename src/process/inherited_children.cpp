#include "process/inherited_children.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/stop_signal.h"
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

// Waits for the children to end and reaps each as it does, until none is left or the stop is
// raised; returns how many it left unreaped. A child is watched through a pidfd, which becomes
// readable when it ends; one the system gives no pidfd for is looked at once a second instead, and
// so is every child once its pidfds cannot be waited on (poll failed).
size_t reap_as_they_end(std::vector<pid_t> children, const common::StopSignal& stop) {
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
  while ((!watched.empty() || !unwatched.empty()) && !stop.raised()) {
    if (watched.empty()) {
      stop.wait_for(kLookAgain);
    } else {
      fds.clear();
      for (const Watched& child : watched) fds.push_back({child.pidfd.get(), POLLIN, 0});
      const int timeout_ms = unwatched.empty() ? -1 : static_cast<int>(kLookAgain.count());
      if (stop.poll(fds, timeout_ms) >= 0) {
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
  return watched.size() + unwatched.size();
}

// The reaping thread of this image and its stop. Never destroyed: the exit's handler stops the
// thread, and static objects may already be gone by then.
struct Reaping {
  std::mutex mutex;
  std::thread thread;
  std::unique_ptr<common::StopSignal> stop;
  size_t left = 0;  // written by the thread as it ends, read once it is joined

  static Reaping& instance() {
    static auto* reaping = new Reaping;
    return *reaping;
  }
};

void stop_reaping_at_exit() { (void)stop_reaping(); }

}  // namespace

void reap() {
  // A process started afresh has no child at all: nothing to look for.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return;
  std::vector<pid_t> running = reap_ended_children();
  if (running.empty()) return;
  (void)stop_reaping();  // called once; a thread from an earlier call goes first
  Reaping& reaping = Reaping::instance();
  std::lock_guard lock(reaping.mutex);
  // An exit without a shutdown (a front door that gives up before its set-up) stops the thread too;
  // an exec (a restart) ends it with the image, and the new one reaps the children in its turn.
  static const bool stopped_at_exit = std::atexit(stop_reaping_at_exit) == 0;
  (void)stopped_at_exit;
  reaping.stop = std::make_unique<common::StopSignal>();
  // The thread blocks every signal: termination requests are the front door's to take.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    reaping.thread = std::thread([&reaping, running = std::move(running)]() mutable {
      reaping.left = reap_as_they_end(std::move(running), *reaping.stop);
    });
  } catch (const std::system_error&) {
    // No thread: the children stay unreaped, as zombies once they end, until the image's end.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

size_t stop_reaping() {
  Reaping& reaping = Reaping::instance();
  std::lock_guard lock(reaping.mutex);
  if (!reaping.thread.joinable()) return 0;
  reaping.stop->raise();
  reaping.thread.join();
  reaping.stop.reset();
  return std::exchange(reaping.left, 0);
}

}  // namespace inherited_children
