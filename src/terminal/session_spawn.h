// Opening, typing into and resizing a terminal session: the blocking work behind the page's
// terminal commands. Every call blocks (git, the shell's start, a write waiting for a full terminal
// until it drains or the session closes): run it on the blocking pool. Errors are the texts the page shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "process/pty_child.h"
#include "terminal/terminal_records.h"
#include "terminal/terminal_state.h"

namespace terminal {

// The most input bytes one write takes.
inline constexpr size_t kMaxInputBytes = 65'536;

// A terminal's size as the page asks for it, each side clamped to 2..500.
process_pty::WindowSize clamped_size(uint16_t cols, uint16_t rows);

struct TerminalSessionRequest {
  std::string repo_path;
  std::string commit_sha;  // any commit-ish
  uint16_t cols = 0;
  uint16_t rows = 0;
  TerminalChannel channel;
};

// Opens a shell in the terminal worktree of the repository at the commit: resolves the root and
// the full id, reserves the workspace (preparing the worktree when needed), opens the terminal,
// starts the user's default shell on it as a login shell, registers the session and starts its
// threads. The shell's output may reach the channel before this returns.
//
// Fails with the git layer's text, the reservation's texts (terminal_state.h), "Failed to open
// terminal PTY: {}", "Failed to read terminal output: {}", "Failed to start the terminal shell:
// {}" or the attachment's texts. Every failure after the reservation gives it back first (the
// worktree is cleaned when nobody else uses it) and leaves no session, thread or process behind.
Result<TerminalSessionInfo> spawn_terminal_session(const std::shared_ptr<TerminalManagerInner>& manager,
                                                   TerminalSessionRequest request);

// The decoded input of a write: "Invalid terminal input encoding: {}" for text that is not padded
// standard base64, then "Terminal input exceeds the 65536-byte command limit." beyond
// kMaxInputBytes.
Result<std::string> decode_terminal_input(std::string_view data_base64);

// Writes all of input to the session's terminal after the session's earlier writes, and answers once
// the terminal has taken every byte (terminal_input.h). Fails with "Terminal session is no longer
// active: {}", at once when the session's input is full ("Terminal input buffer is full: ..."), when
// the session is or gets closed ("Terminal session closed before its input was written."), or with
// "Failed to write terminal input: {}".
Status write_terminal_session(const std::shared_ptr<TerminalManagerInner>& manager, const std::string& session_id,
                              std::string_view input);

// Sets the session's terminal to the clamped size. Fails with "Terminal session is no longer
// active: {}" or "Failed to resize terminal: {}".
Status resize_terminal_session(const std::shared_ptr<TerminalManagerInner>& manager, const std::string& session_id,
                               uint16_t cols, uint16_t rows);

}  // namespace terminal
