/*
 * Runs a session's two threads, from the shell's first output to the session's end. The reader
 * moves bytes from the terminal through the window to the channel, and the waiter reaps the shell,
 * joins the reader and only then finishes the session. The reader is started first because the
 * waiter takes over its handle. Closing the window stops the reader whether it is in poll or in
 * admit, so the join can complete.
 */
#include "terminal/session_threads.h"

#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "common/owned_threads.h"
#include "terminal/terminal_records.h"

namespace terminal {

void stream_terminal_output(child_process::UniqueFd reader, std::shared_ptr<OutputWindow> window,
                            TerminalChannel channel, std::shared_ptr<TerminalManagerInner> manager,
                            std::string session_id) {
  std::vector<char> buffer(kOutputChunkBytes);
  pollfd watched[2] = {{reader.get(), POLLIN, 0}, {window->wake_fd(), POLLIN, 0}};
  while (true) {
    // There is no timeout: with a silent shell, the window's wake descriptor is what ends this
    // wait.
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) break;  // closed: what is left in the terminal is not read
    const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;  // the terminal is non-blocking
    if (n <= 0) break;  // EIO once every holder of the terminal side has closed it
    const std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    // Waiting here, after the read, leaves further output in the terminal, which in time pauses
    // the shell.
    const auto sequence = window->admit(chunk.size());
    if (!sequence) break;
    if (!channel(output_event_text(*sequence, chunk))) {
      // The window is closed before the session's close is requested, so no further chunk can be
      // admitted.
      window->close();
      (void)manager->request_close(session_id);
      break;
    }
  }
}

std::string signal_description(int sig) {
  // sigdescr_np answers null for a number it does not know, hence the numbered fallback.
  if (const char* text = ::sigdescr_np(sig)) return text;
  return "Signal " + std::to_string(sig);
}

ShellEnd describe_shell_end(const Result<child_process::ExitStatus>& status) {
  if (!status) return {std::nullopt, "wait failed: " + status.error()};
  if (auto sig = status->signal()) return {1, signal_description(*sig)};
  // An exit with code 3 gives 3 and no signal, while a shell ended by SIGHUP took the branch above
  // and gives 1 and "Hangup".
  return {static_cast<uint32_t>(status->code().value_or(1)), std::nullopt};
}

namespace {

void wait_for_shell(std::shared_ptr<process_pty::PtyChild> shell, std::string session_id,
                    std::shared_ptr<TerminalManagerInner> manager, std::shared_ptr<std::jthread> reader) {
  auto status = shell->wait();
  // Every chunk read before the end is sent before the exit message.
  reader->join();
  ShellEnd end = describe_shell_end(status);
  manager->finish_session(session_id, end.exit_code, std::move(end.signal));
}

}  // namespace

Status start_session_threads(child_process::UniqueFd reader, std::shared_ptr<process_pty::PtyChild> shell,
                             const std::shared_ptr<TerminalSession>& session,
                             const std::shared_ptr<TerminalManagerInner>& manager, const std::string& session_id) {
  std::shared_ptr<std::jthread> reader_thread;
  try {
    reader_thread = std::make_shared<std::jthread>(stream_terminal_output, std::move(reader), session->output,
                                                   session->channel, manager, session_id);
  } catch (const std::system_error& e) {
    // Nothing needs stopping yet, since no thread has started; the caller ends the shell.
    return fail(std::string(e.what()));
  }
  try {
    common::owned_threads::start(
        [shell = std::move(shell), session_id, manager, reader_thread]() mutable {
          wait_for_shell(std::move(shell), session_id, std::move(manager), std::move(reader_thread));
        });
  } catch (const std::system_error& e) {
    session->output->close();  // the reader stops and is joined as reader_thread goes
    return fail(std::string(e.what()));
  }
  return {};
}

}  // namespace terminal
