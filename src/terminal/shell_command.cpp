/*
 * Chooses the shell for a terminal session and builds the command that starts it. The choice falls
 * from the SHELL variable to the account's entry and then to /bin/sh, and the account's entry also
 * fills in SHELL for the child when the environment lacks it.
 */
#include "terminal/shell_command.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "process/process_table.h"

namespace terminal {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because X_OK also succeeds on a directory that may be
  // searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> account_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to name, so 16,384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_shell || !*found->pw_shell) return std::nullopt;
  // Copied out because pw_shell points into buffer, which ends with this call.
  return std::string(found->pw_shell);
}

std::string default_shell_path() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell == '/' && is_executable_file(shell)) return shell;
  return account_shell().value_or("/bin/sh");
}

std::string login_shell_argv0(const std::string& shell_path) {
  return "-" + std::filesystem::path(shell_path).filename().string();
}

child_process::Command terminal_shell_command(const std::string& shell_path, const std::filesystem::path& folder) {
  child_process::Command command(shell_path);
  command.current_dir(folder);
  if (!std::getenv("SHELL"))
    if (auto shell = account_shell()) command.env("SHELL", *shell);
  command.env("TERM", "xterm-256color");
  command.env("COLORTERM", "truecolor");
  command.env("TERM_PROGRAM", "Quillbay");
  // The mark by which a later start knows what this shell left running as this instance's, once
  // this instance is gone (process/gone_instance_groups.h).
  command.env(process_table::kInstanceVariable, process_table::instance_marker());
  return command;
}

}  // namespace terminal
