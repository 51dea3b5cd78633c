#include "compose/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/os_error.h"
#include "platform/termination_signals.h"

namespace app_setup {

namespace {

// Marks every descriptor above standard error close-on-exec; where the kernel cannot do it in one
// call, one descriptor at a time.
void close_inherited_descriptors_on_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Status replace_process_image(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  close_inherited_descriptors_on_exec();
  const sigset_t handed_over = termination_signals::signal_set();
  ::pthread_sigmask(SIG_SETMASK, &handed_over, nullptr);
  ::execv(executable.c_str(), argv.data());
  return fail("Restart failed: " + common::last_os_error_text());
}

int restart_unless_signalled(const std::vector<std::string>& args) {
  if (const auto signal = termination_signals::hand_over()) return 128 + *signal;
  std::fflush(nullptr);
  const Status replaced = replace_process_image(kOwnExecutable, args);
  std::fprintf(stderr, "%s\n", replaced.error().c_str());
  return 1;
}

}  // namespace app_setup
