#include "terminal/session_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/base64.h"
#include "common/ids.h"
#include "common/os_error.h"
#include "git/repo_identity.h"
#include "terminal/session_threads.h"
#include "terminal/shell_command.h"

namespace terminal {

namespace {

uint16_t clamp_side(uint16_t value) { return std::clamp<uint16_t>(value, 2, 500); }

// Ends a shell that started but will not run as a session: SIGKILL to its group, SIGHUP to the
// shell itself (in case it left the group), then reaps it.
void abandon_shell(const std::shared_ptr<process_pty::PtyChild>& shell, std::optional<pid_t> group) {
  if (group) (void)process_pty::signal_process_group(*group, SIGKILL);
  (void)shell->signal(SIGKILL);
  (void)shell->wait();
}

// The steps of a creation after its reservation; every failure leaves no process running.
// attached tells whether the session took the reservation over (it is then the session's to give
// back when it ends).
Result<TerminalSessionInfo> start_shell_session(const std::shared_ptr<TerminalManagerInner>& manager,
                                                const WorkspaceReservation& reservation,
                                                TerminalSessionRequest& request, bool& attached) {
  auto pair = process_pty::open_pty(clamped_size(request.cols, request.rows));
  if (!pair) return fail("Failed to open terminal PTY: " + pair.error());
  child_process::UniqueFd reader(::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return fail("Failed to read terminal output: " + common::last_os_error_text());
  // Writes never block on a terminal that does not take input (a shell busy with something else,
  // or gone): what it does not take waits in the session's input. The reader polls before it
  // reads, so the shared non-blocking mode does not change it.
  const int flags = ::fcntl(pair->master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pair->master.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return fail("Failed to open terminal input: " + common::last_os_error_text());
  auto input = TerminalInput::create(pair->master.get());
  if (!input) return fail("Failed to open terminal input: " + input.error());
  auto window = OutputWindow::create();
  if (!window) return fail("Failed to read terminal output: " + window.error());

  const std::string shell_path = default_shell_path();
  auto shell = process_pty::spawn_on_pty(terminal_shell_command(shell_path, reservation.worktree.worktree_path),
                                         std::move(pair->slave), login_shell_argv0(shell_path));
  if (!shell) return fail("Failed to start the terminal shell: " + shell.error());

  // The shell's own group once it has started; unknown when it cannot be read.
  std::optional<pid_t> group;
  if (auto read = process_pty::foreground_process_group(pair->master.get())) group = *read;
  const pid_t pid = (*shell)->pid();

  const std::string session_id = common::new_uuid_v4();
  auto session = std::make_shared<TerminalSession>(reservation.workspace_key, group, *window,
                                                   std::move(request.channel), std::move(pair->master), *input, *shell);
  if (auto attach = manager->attach(reservation.workspace_key, session_id, session); !attach) {
    session->output->close();
    session->input->close();
    abandon_shell(*shell, group);
    return fail(attach.error());
  }
  attached = true;
  if (auto started = start_session_threads(std::move(reader), *shell, session, manager, session_id); !started) {
    // Registered but without its threads: it ends here as its waiter would have ended it.
    abandon_shell(*shell, group);
    manager->finish_session(session_id, 1, signal_description(SIGKILL));
    return fail("Failed to start the terminal session: " + started.error());
  }

  const auto& worktree = reservation.worktree;
  return TerminalSessionInfo{session_id,           worktree.repo_root,           worktree.commit_sha,
                             worktree.worktree_path, static_cast<uint32_t>(pid), worktree.reused};
}

}  // namespace

process_pty::WindowSize clamped_size(uint16_t cols, uint16_t rows) {
  return process_pty::WindowSize{clamp_side(rows), clamp_side(cols)};
}

Result<TerminalSessionInfo> spawn_terminal_session(const std::shared_ptr<TerminalManagerInner>& manager,
                                                   TerminalSessionRequest request) {
  const std::string root = TRY(git_workspace::canonical_repo_root(request.repo_path));
  const std::string commit = TRY(git_workspace::normalize_commit(root, request.commit_sha));
  const std::string key = workspace_key(root, commit);
  const WorkspaceReservation reservation = TRY(manager->reserve(key, root, commit));
  bool attached = false;
  auto started = start_shell_session(manager, reservation, request, attached);
  if (!started && !attached) manager->release(key);
  return started;
}

Result<std::string> decode_terminal_input(std::string_view data_base64) {
  auto decoded = common::base64::decode(data_base64);
  if (!decoded) return fail("Invalid terminal input encoding: " + decoded.error());
  if (decoded->size() > kMaxInputBytes)
    return fail("Terminal input exceeds the " + std::to_string(kMaxInputBytes) + "-byte command limit.");
  return std::move(*decoded);
}

Status write_terminal_session(const std::shared_ptr<TerminalManagerInner>& manager, const std::string& session_id,
                              std::string_view input) {
  auto session = TRY(manager->session(session_id));
  return session->input->write(input);
}

Status resize_terminal_session(const std::shared_ptr<TerminalManagerInner>& manager, const std::string& session_id,
                               uint16_t cols, uint16_t rows) {
  auto session = TRY(manager->session(session_id));
  auto master = TRY(session->master.lock());
  if (auto resized = process_pty::set_window_size(*master, clamped_size(cols, rows)); !resized)
    return fail("Failed to resize terminal: " + resized.error());
  return {};
}

}  // namespace terminal
