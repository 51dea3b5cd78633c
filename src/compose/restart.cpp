/*
 * Restarts the program inside the same process through execve, with unread input travelling in a
 * memory file whose descriptor stays open across the call. The old image fills that file, then
 * settles termination signals, flushes stdio, builds the new arguments and environment, and marks
 * descriptors before executing. The new image finds the descriptor's number in its environment and
 * takes ownership of it.
 */
#include "compose/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/os_error.h"
#include "platform/termination_signals.h"

namespace app_setup {

namespace {

// Marks every descriptor above standard error close-on-exec; where the kernel cannot do it in one
// call, one descriptor at a time.
void close_inherited_descriptors_on_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // sysconf gives -1 when the limit is indeterminate; the scan then stops at 65536.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The environment the new image starts with: this one's, the carried input's variable naming
// carried_input when there is one and absent otherwise.
std::vector<std::string> new_image_environment(int carried_input) {
  // The "=" keeps a variable whose longer name merely begins the same from being dropped.
  const std::string prefix = std::string(kCarriedInputVariable) + "=";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    if (!std::string_view(*entry).starts_with(prefix)) environment.emplace_back(*entry);
  if (carried_input >= 0) environment.push_back(prefix + std::to_string(carried_input));
  return environment;
}

// The pointers borrow from texts, which must outlive them unchanged; the closing null marks the
// end for execve.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Result<common::UniqueFd> carry_input(std::string_view bytes) {
  const auto failed = [] { return fail("Cannot carry input over the restart: " + common::last_os_error_text()); };
  common::UniqueFd file(::memfd_create("quillbay-carried-input", MFD_CLOEXEC));
  if (!file) return failed();
  // A write may take only part: 4 of 10 bytes leaves 6 for the next pass. A result of zero counts
  // as failure, so the loop cannot spin.
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(file.get(), bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return failed();
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  // The file offset survives execve, so without rewinding the new image would start reading at the
  // end.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return failed();
  return file;
}

common::UniqueFd take_carried_input() {
  const std::string variable(kCarriedInputVariable);
  const char* value = std::getenv(variable.c_str());
  if (!value) return {};
  // Copied first, since unsetenv may invalidate the pointer getenv returned.
  const std::string text(value);
  ::unsetenv(variable.c_str());
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text must be a number above 2: "7" passes, "7x", "2" and an empty value do not.
  if (error != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) return {};
  const int flags = ::fcntl(fd, F_GETFD);
  struct stat status {};
  if (flags < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return common::UniqueFd(fd);
}

Status replace_process_image(const std::string& executable, const std::vector<std::string>& args,
                             int carried_input) {
  const std::vector<std::string> environment = new_image_environment(carried_input);
  std::vector<char*> argv = pointers_to(args), envp = pointers_to(environment);
  close_inherited_descriptors_on_exec();
  // Must follow the marking above, which covers this descriptor too and would otherwise close it
  // at execve.
  if (carried_input >= 0 && ::fcntl(carried_input, F_SETFD, 0) != 0)
    return fail("Restart failed: " + common::last_os_error_text());
  const sigset_t handed_over = termination_signals::signal_set();
  ::pthread_sigmask(SIG_SETMASK, &handed_over, nullptr);
  ::execve(executable.c_str(), argv.data(), envp.data());
  return fail("Restart failed: " + common::last_os_error_text());
}

int restart_unless_signalled(const std::vector<std::string>& args, int carried_input) {
  if (const auto signal = termination_signals::hand_over()) return 128 + *signal;
  // execve discards unflushed stdio buffers, so pending output is written now.
  std::fflush(nullptr);
  const Status replaced = replace_process_image(kOwnExecutable, args, carried_input);
  std::fprintf(stderr, "%s\n", replaced.error().c_str());
  // A request that came for the new image ends this one, which no new image replaced.
  if (const auto signal = termination_signals::take_handed_over()) return 128 + *signal;
  return 1;
}

}  // namespace app_setup
