#include "platform/termination_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace termination_signals {

namespace {

// The handler reaches the pipe only through this process-wide state: signal dispositions are
// process-wide too.
int g_pipe[2] = {-1, -1};
// Set by hand_over: this image no longer acts on a noted signal, which is the new image's.
std::atomic<bool> g_handing_over{false};
// The thread that called hand_over, which execs with the signals blocked.
std::atomic<pid_t> g_heir{0};
// The first signal noted since watch(), taken or not; 0 when none came. A front door that took a
// request is ending for it, whatever it is asked afterwards, so no restart may follow it.
std::atomic<int> g_first_noted{0};

void note_signal(int signal) {
  const int saved = errno;
  int none = 0;
  g_first_noted.compare_exchange_strong(none, signal);
  // Checked after the signal is noted, as hand_over sets the flag before it looks: a signal is
  // either seen by that look or passed on here.
  if (g_handing_over.load()) {
    // After the handover's last look, on a thread other than the one about to exec: passed on to
    // that thread, where it is blocked, so that it waits for the new image as one that reaches no
    // handler does.
    (void)::syscall(SYS_tgkill, ::getpid(), g_heir.load(), signal);
  } else {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)::write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

sigset_t signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

void hold() {
  const sigset_t set = signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool watch() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_handing_over = false;
  g_first_noted = 0;
  struct sigaction action{};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  const sigset_t set = signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return true;
}

int fd() { return g_pipe[0]; }

std::optional<int> take() {
  unsigned char byte = 0;
  if (g_pipe[0] >= 0 && ::read(g_pipe[0], &byte, 1) == 1) return byte;
  return std::nullopt;
}

std::optional<int> hand_over() {
  const sigset_t set = signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_heir = static_cast<pid_t>(::syscall(SYS_gettid));
  g_handing_over = true;
  // Read after the flag is set, as the handler notes a signal before it reads the flag: a signal is
  // either seen here or passed on to this thread by the handler.
  if (const int first = g_first_noted.load()) return first;
  return std::nullopt;
}

std::optional<int> take_handed_over() {
  const sigset_t set = signal_set();
  const timespec now{};
  for (;;) {
    const int signal = ::sigtimedwait(&set, nullptr, &now);
    if (signal > 0) return signal;
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace termination_signals
