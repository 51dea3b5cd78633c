// The search path handed to every tool the application starts. A desktop launch inherits a minimal
// PATH, so the current PATH is extended by the per-user tool folders that exist (nvm and fnm node
// versions, volta, asdf, ~/.local/bin, ...), the standard system folders, and, once per process,
// whatever the user's login shell would add.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cli_path {

// How long the first caller waits for the login shell to report its PATH.
inline constexpr std::chrono::seconds kLoginShellWait{3};
// How long a login shell that did not answer in time gets to go after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kLoginShellStopGrace{250};

// Appends path unless an equal entry is present. Entries are equal when their components are:
// repeated and trailing separators and "." components after the first make no difference.
void push_unique(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// The PATH value for a child process (entries joined with ":", lossy UTF-8). Never fails; the first
// call in a process may wait up to 3 seconds (and the stop grace) for the login shell.
std::string build_tool_path();

// The first existing file or folder named name along build_tool_path(), as text.
std::optional<std::string> find_on_tool_path(const std::string& name);

// The PATH that the user's login shell ($SHELL -lc) reports, asked once per process and cached,
// failures and time-outs included.
std::optional<std::string> login_shell_path();

// What build_tool_path() is made of, for callers that supply the parts themselves.
struct ToolPathInputs {
  std::optional<std::string> current_path;          // the PATH variable, none when unset
  std::optional<std::filesystem::path> home;        // none when unknown
  std::optional<std::string> login_path;            // the login shell's PATH
};
std::string build_tool_path_from(const ToolPathInputs& inputs);

// Runs "$shell -lc 'printf %s "$PATH"'" (standard input empty) with wait_limit as its deadline; a
// shell that does not answer in time is stopped with its process group (SIGTERM, then SIGKILL after
// kLoginShellStopGrace) and reaped before this returns, so nothing of it is left behind. None when
// the shell is blank, fails, prints nothing or does not answer in time. Not cached. Blocks.
std::optional<std::string> probe_login_shell_path(const std::optional<std::string>& shell,
                                                  std::chrono::milliseconds wait_limit);

}  // namespace cli_path
