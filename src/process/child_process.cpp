/*
 * Turns a prepared command into a running child through posix_spawn, and raw wait statuses into
 * answers callers can read. The Command setters only record settings; spawn() reads them back,
 * checking the stop gate, NUL bytes and the program's path before it creates a pipe or a process.
 * The Child it returns holds the parent's pipe ends, while the child's ends stay local to spawn().
 * try_wait() and wait() share Child::status: whichever reaps the child fills it, and later calls
 * answer from it.
 */
#include "process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/os_error.h"
#include "platform/termination_signals.h"
#include "process/stop_gate.h"

extern char** environ;

namespace child_process {

// The exit code means something only after WIFEXITED: a child killed by SIGKILL has raw status 9,
// whose exit code bits are 0, and would otherwise pass as a success.
bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

// The code sits in the second byte: raw 768 (0x300) gives 3.
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (WIFEXITED(raw_)) return "exit status: " + std::to_string(WEXITSTATUS(raw_));
  if (WIFSIGNALED(raw_)) {
    int sig = WTERMSIG(raw_);
    std::string text = "signal: " + std::to_string(sig);
    // sigabbrev_np gives null for a number without an abbreviation, such as a real-time signal;
    // the text then keeps the number alone.
    if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(raw_)) return "stopped (not terminated) by signal: " + std::to_string(WSTOPSIG(raw_));
  return "unrecognized wait status: " + std::to_string(raw_);
}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::env(const std::string& key, std::string value) {
  env_changes_[key] = std::move(value);
  return *this;
}

Command& Command::env_remove(const std::string& key) {
  // An empty entry marks the removal. Erasing the key instead would let the inherited value
  // through again.
  env_changes_[key] = std::nullopt;
  return *this;
}

Command& Command::env_clear() {
  env_cleared_ = true;
  // Earlier env() settings go too, so order matters: env("A", "1") followed by env_clear() leaves
  // no A.
  env_changes_.clear();
  return *this;
}

Command& Command::stdin_from(int fd) {
  stdin_fd_ = fd;
  return *this;
}

Command& Command::stdin_mode(Stdio mode) {
  stdin_ = mode;
  return *this;
}

Command& Command::stdout_mode(Stdio mode) {
  stdout_ = mode;
  return *this;
}

Command& Command::stderr_mode(Stdio mode) {
  stderr_ = mode;
  return *this;
}

Command& Command::new_process_group(bool on) {
  new_group_ = on;
  return *this;
}

std::optional<std::string> Command::env_value(const std::string& key) const {
  // A removed key is found here and answers none, without falling through to the inherited value.
  if (auto it = env_changes_.find(key); it != env_changes_.end()) return it->second;
  if (env_cleared_) return std::nullopt;
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

std::vector<std::string> Command::environment_entries() const {
  std::vector<std::string> entries;
  if (!env_cleared_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      // An entry without "=" counts as a key as a whole, since substr then runs to its end.
      std::string key(entry.substr(0, eq));
      // Changed keys are left out whether set or removed; the set ones are added below, so a
      // change never yields a second entry for its key.
      if (!env_changes_.contains(key)) entries.emplace_back(entry);
    }
  }
  for (const auto& [key, value] : env_changes_)
    if (value) entries.push_back(key + "=" + *value);
  return entries;
}

namespace {

// The program's path: itself when it names a path, else the first executable regular file of that
// name along the child's PATH.
Result<std::string> resolve_program(const Command& command) {
  const std::string& program = command.program();
  if (program.empty()) return fail(common::os_error_text(ENOENT));
  // Returned unchecked: a missing file shows up at posix_spawn, which resolves a relative path
  // after the change to the child's working directory.
  if (program.find('/') != std::string::npos) return program;
  // The default list applies only when PATH is absent. An empty PATH is one empty entry, which
  // means the current directory.
  std::string search = command.env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int first_error = ENOENT;
  size_t start = 0;
  while (true) {
    size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // The search goes on past a file that may not be executed, but if nothing later fits, the
      // caller hears "permission denied" rather than "not found".
      first_error = EACCES;
    }
    // Tested after the lookup, so the last entry, which has no colon behind it, is searched too:
    // "/a:/b" tries /a, then /b.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(common::os_error_text(first_error));
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Inherited variables need no look, as they come from C strings and cannot hold a NUL.
Status refuse_nul_bytes(const Command& command) {
  bool found = holds_nul(command.program());
  for (const auto& arg : command.arguments()) found = found || holds_nul(arg);
  if (command.working_dir()) found = found || holds_nul(command.working_dir()->native());
  for (const auto& [key, value] : command.env_changes()) found = found || holds_nul(key) || (value && holds_nul(*value));
  if (found) return fail(std::string(kNulByteMessage));
  return {};
}

// Frees both objects on every early return of spawn(). Pass it by reference: a copy would destroy
// them twice.
struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Wires one standard stream of the child; for a pipe, keeps the parent's end in parent_end.
int plan_stream(SpawnResources& res, Stdio mode, int target_fd, UniqueFd& parent_end, UniqueFd& child_end) {
  switch (mode) {
    case Stdio::inherit:
      return 0;
    case Stdio::null:
      return posix_spawn_file_actions_addopen(&res.actions, target_fd, "/dev/null",
                                              target_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stdio::piped: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      bool child_reads = target_fd == STDIN_FILENO;
      parent_end.reset(child_reads ? fds[1] : fds[0]);
      child_end.reset(child_reads ? fds[0] : fds[1]);
      // The duplicate does not carry close-on-exec, so it stays open in the program while the
      // original end goes.
      return posix_spawn_file_actions_adddup2(&res.actions, child_end.get(), target_fd);
    }
  }
  return 0;
}

}  // namespace

Result<Child> spawn(const Command& command) {
  // Once the application's stop has begun no child starts (process/stop_gate.h).
  TRY(stop_gate::check_open());
  // The operating system reads each argument, variable and path up to its first NUL: the child
  // would run with a different, shorter text than the one the caller checked.
  TRY(refuse_nul_bytes(command));
  std::string path = TRY(resolve_program(command));

  SpawnResources res;
  Child child;
  // The file actions hold only descriptor numbers, so these ends must stay open until posix_spawn
  // has run. They must close afterwards: a write end kept here would stop the parent from ever
  // reading end of file.
  UniqueFd child_ends[3];
  const Stdio modes[3] = {command.stdin_io(), command.stdout_io(), command.stderr_io()};
  UniqueFd* parent_ends[3] = {&child.stdin_pipe, &child.stdout_pipe, &child.stderr_pipe};
  // File actions run in the order they are added. The streams come first because closing
  // everything from 3 up would take the pipe ends before they were duplicated.
  for (int fd = 0; fd < 3; ++fd) {
    int err = fd == STDIN_FILENO && command.stdin_source() >= 0
                  ? posix_spawn_file_actions_adddup2(&res.actions, command.stdin_source(), STDIN_FILENO)
                  : plan_stream(res, modes[fd], fd, *parent_ends[fd], child_ends[fd]);
    if (err) return fail(common::os_error_text(err));
  }

  // Whatever the application opened without close-on-exec (a library's descriptors, a socket)
  // stays out of the child.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3)) return fail(common::os_error_text(err));

  if (command.working_dir()) {
    if (int err = posix_spawn_file_actions_addchdir_np(&res.actions, command.working_dir()->c_str()))
      return fail(common::os_error_text(err));
  }

  if (command.creates_process_group()) {
    // This replaces the whole flag set, so it comes before the signal setup; later it would wipe
    // flags set there.
    posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own process id, which lets child.pid serve as the group id.
    posix_spawnattr_setpgroup(&res.attr, 0);
  }
  // The child starts with no blocked signals and every signal at its default action, whatever the
  // application itself uses.
  termination_signals::reset_signals_at_spawn(res.attr);

  std::vector<std::string> argv_text;
  // The child sees the name as the caller gave it as argv[0], not the path found.
  argv_text.push_back(command.program());
  argv_text.insert(argv_text.end(), command.arguments().begin(), command.arguments().end());
  std::vector<char*> argv;
  // These pointers reach into argv_text, which must not change until posix_spawn returns; env_text
  // below is bound the same way.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = command.environment_entries();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The error is the return value, not errno.
  if (int err = posix_spawn(&pid, path.c_str(), &res.actions, &res.attr, argv.data(), envp.data()))
    return fail(common::os_error_text(err));
  child.pid = pid;
  return child;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // A reaped process id may be reused, so it is never waited on again.
  if (status) return status;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(common::last_os_error_text());
  // With WNOHANG, 0 means the child is still running; status stays unset.
  if (r == 0) return std::optional<ExitStatus>();
  status = ExitStatus(raw);
  return status;
}

Result<ExitStatus> Child::wait() {
  if (status) return *status;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  // A failed wait leaves status unset, so a later call asks the system again.
  if (r < 0) return fail(common::last_os_error_text());
  status = ExitStatus(raw);
  return *status;
}

}  // namespace child_process
