// Children on a pseudo-terminal: the interactive shells of the terminal panes. The child leads a new
// session whose controlling terminal is the pair's terminal side, and has that side as its three
// standard streams; the application keeps the controlling side, reads the child's output from it,
// writes its input to it and sets the terminal's size on it.
//
// Every descriptor here is close-on-exec, and the child keeps none of the application's beyond its
// three standard streams. The terminal side is closed in the application as soon as the child has
// started, so the controlling side reads end of file (EIO) once the child and everything it
// started have closed the terminal. The child's exit is waited for through its pidfd, and signals
// to the child itself go through the pidfd too, so a process id reused after the child was reaped
// is never hit.
//
// A child here leaves the application's session on purpose, so the shutdown's ending of child
// process groups leaves it alone: whoever starts one ends it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "process/child_process.h"

namespace process_pty {

// A terminal's size in character cells; the pixel sizes are always 0.
struct WindowSize {
  uint16_t rows = 24;
  uint16_t cols = 80;
  bool operator==(const WindowSize&) const = default;
};

// The two sides of a new pseudo-terminal.
struct PtyPair {
  child_process::UniqueFd master;  // the controlling side, kept by the application
  child_process::UniqueFd slave;   // the terminal side, handed to the child
};

// Opens a pair of the given size. Fails with the OS error text.
Result<PtyPair> open_pty(WindowSize size);

// Sets the terminal's size through either side. Fails with the OS error text.
Status set_window_size(int fd, WindowSize size);
// The terminal's size. Fails with the OS error text.
Result<WindowSize> window_size(int fd);

// The terminal's foreground process group, read on the controlling side. Fails with the OS error
// text.
Result<pid_t> foreground_process_group(int master_fd);

// Sends sig to every process of the group. Answers true when it was delivered and false when no
// process of the group is left (ESRCH); any other failure is the OS error text.
Result<bool> signal_process_group(pid_t group, int sig);

// A child started on a pseudo-terminal. One thread may wait while others send signals.
class PtyChild {
 public:
  PtyChild(pid_t pid, child_process::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid() const { return pid_; }
  // Sends sig to the child. Answers true when it was delivered and false once the child is gone
  // (ESRCH, also after it was reaped); any other failure is the OS error text.
  Result<bool> signal(int sig) const;
  // Blocks until the child has ended and reaps it; call it once. Fails with the OS error text.
  Result<child_process::ExitStatus> wait();

 private:
  pid_t pid_;
  child_process::UniqueFd pidfd_;
};

// Starts the command on the terminal side (consumed; closed here whatever the outcome). The
// program must be a path (the caller resolves names); argv0, when given, is the child's argument
// zero in its place (a login shell's "-sh"). The working directory and environment are the
// command's; its standard stream settings and process group setting are not used.
//
// Returns once the child has replaced itself with the program. Fails with the OS error text of
// the fork, or of the chdir or exec in the child (the child is then reaped), or with
// "{what} contains a NUL byte" for a program, argument, variable or folder that cannot be passed.
Result<std::shared_ptr<PtyChild>> spawn_on_pty(const child_process::Command& command, child_process::UniqueFd slave,
                                               const std::optional<std::string>& argv0 = std::nullopt);

}  // namespace process_pty
