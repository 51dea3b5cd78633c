// The shell a terminal session runs: the user's default shell, started as a login shell in the
// session's worktree, with the application's environment and the terminal's own variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "process/child_process.h"

namespace terminal {

// The user's default shell: SHELL when it names an executable file by an absolute path (a relative
// one would be looked up from the worktree), else the login shell of the user's account, else
// "/bin/sh".
std::string default_shell_path();

// The login shell of the user's account, none when the account names none.
std::optional<std::string> account_shell();

// The shell's argument zero as a login shell: "-" and its base name ("-bash").
std::string login_shell_argv0(const std::string& shell_path);

// The command that starts shell_path in folder: the application's environment with SHELL filled in
// from the account when it lacks one, and TERM "xterm-256color", COLORTERM "truecolor" and
// TERM_PROGRAM "Quillbay", and this instance's mark (QUILLBAY_INSTANCE).
child_process::Command terminal_shell_command(const std::string& shell_path, const std::filesystem::path& folder);

}  // namespace terminal
