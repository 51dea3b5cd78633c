#include "platform/termination_signals.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace termination_signals {

namespace {

// Process-wide, as signal masks and dispositions are: the signalfd the front door polls, made once.
std::atomic<int> g_signal_fd{-1};
// Orders take() against hand_over(): once the last look is done nothing in this image takes a
// request, so none is taken after that look and then lost with the exec.
std::mutex g_taking;
bool g_handing_over = false;
// The first signal taken since watch(); 0 when none. A front door that took a request is ending for
// it, whatever it is asked afterwards, so no restart may follow it.
int g_first_noted = 0;

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs only on a thread that unblocked the signals itself. The signals are blocked there while this
// runs (the action's mask) and stay blocked once it returns (the restored mask is edited), and the
// request goes back to the process, pending for the front door.
void pass_back_to_the_process(int signal, siginfo_t*, void* context) {
  const int saved = errno;
  auto* interrupted = static_cast<ucontext_t*>(context);
  for (int watched : kSignals) sigaddset(&interrupted->uc_sigmask, watched);
  (void)::kill(::getpid(), signal);
  errno = saved;
}

// How often the threads' own pending signals are looked at.
constexpr std::chrono::milliseconds kThreadLookInterval{200};

// The watched signals pending on one thread alone (the "SigPnd" of its status, apart from the
// process's "ShdPnd"), as a bit mask (bit n - 1 for signal n); 0 when it cannot be read.
unsigned long long watched_pending_on_thread(const char* tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%s/status", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* field = std::strstr(text, "\nSigPnd:");
  if (!field) return 0;
  unsigned long long watched = 0;
  for (int signal : kSignals) watched |= 1ull << (signal - 1);
  return std::strtoull(field + std::strlen("\nSigPnd:"), nullptr, 16) & watched;
}

// A request sent to one thread (tgkill) stays pending on that thread, where the signalfd (which
// sees those of the process and of the thread reading it) never finds it. This thread looks at
// every thread's own pending set and sends each request it finds there once to the process, where
// the front door takes it like any other. It runs for the rest of the process image, using nothing
// that the process's exit frees.
void pass_thread_requests_to_the_process() {
  std::map<std::string, unsigned long long> passed;  // per thread, the requests already passed on
  for (;;) {
    std::this_thread::sleep_for(kThreadLookInterval);
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) continue;
    std::map<std::string, unsigned long long> pending;
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      const unsigned long long watched = watched_pending_on_thread(task->d_name);
      if (watched == 0) continue;
      pending[task->d_name] = watched;
      const unsigned long long fresh = watched & ~passed[task->d_name];
      for (int signal : kSignals)
        if (fresh & (1ull << (signal - 1))) (void)::kill(::getpid(), signal);
    }
    ::closedir(tasks);
    // A thread that has ended, or whose request is no longer pending, is forgotten.
    passed = std::move(pending);
  }
}

// Takes one pending request from the signalfd; none when none is pending.
std::optional<int> read_one(int fd) {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t got = ::read(fd, &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (got < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace

sigset_t signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) sigaddset(&set, signal);
  return set;
}

void hold() {
  const sigset_t set = signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool watch() {
  hold();
  const sigset_t set = signal_set();
  if (g_signal_fd.load() < 0) {
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return false;
    g_signal_fd = fd;
  }
  {
    std::lock_guard lock(g_taking);
    g_handing_over = false;
    g_first_noted = 0;
  }
  struct sigaction action{};
  action.sa_sigaction = pass_back_to_the_process;
  action.sa_mask = set;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
  // Started with the signals blocked (hold above), as every thread is.
  static std::once_flag looking_at_threads;
  std::call_once(looking_at_threads, [] { std::thread(pass_thread_requests_to_the_process).detach(); });
  return true;
}

int fd() { return g_signal_fd.load(); }

std::optional<int> take() {
  const int fd = g_signal_fd.load();
  if (fd < 0) return std::nullopt;
  std::lock_guard lock(g_taking);
  if (g_handing_over) return std::nullopt;
  const auto signal = read_one(fd);
  if (signal && g_first_noted == 0) g_first_noted = *signal;
  return signal;
}

std::optional<int> hand_over() {
  hold();
  std::lock_guard lock(g_taking);
  g_handing_over = true;
  if (g_first_noted != 0) return g_first_noted;
  if (const int fd = g_signal_fd.load(); fd >= 0) return read_one(fd);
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

void reset_signals_in_child() {
  // Straight to the kernel: the C library's sigaction refuses its own signals (SIGCANCEL and
  // SIGSETXID), which a process may have ignored since its start (a posix_spawn leaves them so),
  // and an ignored signal stays ignored through the exec. SIGKILL and SIGSTOP refuse the change.
  struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long long mask;
  } defaults{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < NSIG; ++signal)
    (void)::syscall(SYS_rt_sigaction, signal, &defaults, nullptr, sizeof defaults.mask);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void reset_signals_at_spawn(posix_spawnattr_t& attributes) {
  sigset_t none, every;
  sigemptyset(&none);
  // Every bit, the C library's own signals included, which sigfillset leaves out: the spawn would
  // otherwise leave those it handles ignored in the child, and an ignored signal stays ignored
  // through the exec. Nothing sends them to the child.
  std::memset(&every, 0xff, sizeof every);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &every);
  short flags = 0;
  posix_spawnattr_getflags(&attributes, &flags);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace termination_signals
