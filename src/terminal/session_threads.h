// The two threads of every terminal session: the output reader, which sends what the shell prints
// as numbered chunks under the session's flow-control window, and the waiter, which waits for the
// shell to end and for the reader to stop, then finishes the session (clean-up, then the exit
// message, always the channel's last).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "process/child_process.h"
#include "process/pty_child.h"
#include "terminal/output_window.h"
#include "terminal/terminal_state.h"

namespace terminal {

// The most bytes one chunk carries (one read of the terminal).
inline constexpr size_t kOutputChunkBytes = 16'384;

// Reads the terminal until end of file (EIO), a read error or the window's close, sending each
// read as one output message once the window admits it. A failed send closes the window and the
// session. Uses one buffer of kOutputChunkBytes for its whole life; closes reader when it ends.
void stream_terminal_output(child_process::UniqueFd reader, std::shared_ptr<OutputWindow> window,
                            TerminalChannel channel, std::shared_ptr<TerminalManagerInner> manager,
                            std::string session_id);

// The exit as the exit message reports it: the exit code (1 after a signal, none when the wait
// failed) and the signal's description ("wait failed: {}" after a failed wait).
struct ShellEnd {
  std::optional<uint32_t> exit_code;
  std::optional<std::string> signal;
};
ShellEnd describe_shell_end(const Result<child_process::ExitStatus>& status);

// The system's description of a signal ("Hangup"), or "Signal {n}" when it has none.
std::string signal_description(int sig);

// Starts the reader and the waiter of a registered session. Fails with the system's text when a
// thread cannot be started; the reader is then stopped again (its window closed) and nothing of
// the session runs.
Status start_session_threads(child_process::UniqueFd reader, std::shared_ptr<process_pty::PtyChild> shell,
                             const std::shared_ptr<TerminalSession>& session,
                             const std::shared_ptr<TerminalManagerInner>& manager, const std::string& session_id);

}  // namespace terminal
