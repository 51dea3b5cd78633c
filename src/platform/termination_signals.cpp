#include "platform/termination_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace termination_signals {

namespace {

// The handler reaches the pipe only through this process-wide pair: signal dispositions are
// process-wide too.
int g_pipe[2] = {-1, -1};

void note_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool watch() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action{};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  return true;
}

int fd() { return g_pipe[0]; }

std::optional<int> take() {
  unsigned char byte = 0;
  if (g_pipe[0] >= 0 && ::read(g_pipe[0], &byte, 1) == 1) return byte;
  return std::nullopt;
}

}  // namespace termination_signals
