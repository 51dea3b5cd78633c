#include "git/git_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/quote.h"
#include "common/utf8.h"

extern char** environ;

namespace git_workspace {

namespace {

// Closes the descriptors it owns when it goes away.
struct FdPair {
  int fds[2] = {-1, -1};
  ~FdPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
};

// Reads both pipes until both reach end of file, so neither side can fill up and stall the child.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[65536];
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
}

std::string trimmed_lossy(std::string_view bytes) {
  std::string text = common::utf8::decode_lossy(bytes);
  return std::string(common::utf8::trim(text));
}

}  // namespace

bool GitOutcome::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

int GitOutcome::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::string format_arg_list(const GitArgs& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::debug_quote(args[i]);
  }
  out += "]";
  return out;
}

std::string git_failure_text(const GitArgs& args, std::string_view detail) {
  return "git " + format_arg_list(args) + " failed: " + std::string(detail);
}

Result<GitOutcome> run_git_with_status(const std::filesystem::path& cwd, const GitArgs& args) {
  FdPair out, err;
  if (pipe2(out.fds, O_CLOEXEC) != 0 || pipe2(err.fds, O_CLOEXEC) != 0)
    return fail(git_failure_text(args, common::last_os_error_text()));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty; the output pipes take the place of descriptors 1 and 2 (dup2 clears
  // close-on-exec on the copies); nothing else of this process leaks into git.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>("git"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawn_error = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) return fail(git_failure_text(args, common::os_error_text(spawn_error)));

  out.close_end(1);
  err.close_end(1);
  GitOutcome outcome;
  drain(out.fds[0], err.fds[0], outcome.stdout_bytes, outcome.stderr_bytes);
  while (waitpid(pid, &outcome.wait_status, 0) < 0) {
    if (errno != EINTR) return fail(git_failure_text(args, common::last_os_error_text()));
  }
  return outcome;
}

Result<std::string> run_git_bytes(const std::filesystem::path& cwd, const GitArgs& args) {
  GitOutcome outcome = TRY(run_git_with_status(cwd, args));
  if (outcome.success()) return std::move(outcome.stdout_bytes);
  std::string detail = trimmed_lossy(outcome.stderr_bytes);
  if (detail.empty()) detail = trimmed_lossy(outcome.stdout_bytes);
  return fail(git_failure_text(args, detail));
}

Result<std::string> run_git(const std::filesystem::path& cwd, const GitArgs& args) {
  std::string bytes = TRY(run_git_bytes(cwd, args));
  return common::utf8::decode_lossy(bytes);
}

Result<std::string> run_git_owned(const std::filesystem::path& cwd, GitArgs args) {
  return run_git(cwd, args);
}

Status refuse_option_revision(std::string_view revision) {
  if (revision.starts_with('-'))
    return fail("Invalid revision `" + std::string(revision) + "`: a revision must not begin with \"-\"");
  return {};
}

Status check_path_component(std::string_view name, std::string_view what) {
  bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
               name.find('\0') == std::string_view::npos;
  if (!plain)
    return fail("Invalid " + std::string(what) + " `" + std::string(name) + "`: must be a single path component");
  return {};
}

}  // namespace git_workspace
