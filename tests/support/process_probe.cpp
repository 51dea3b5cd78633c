/*
 * Answers questions about processes, mostly by parsing text under /proc afresh on each call, so a
 * result is a snapshot that may be out of date at once. The waiting variants poll their one-shot
 * counterparts up to a limit, and a forked child isolates code that may block.
 */
#include "support/process_probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace test_support {

bool group_gone(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // An entry without a readable stat line is skipped: it is no process, or the process ended
    // after the listing.
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp ...: comm may hold blanks, so read after its closing parenthesis.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    if (fields >> state >> ppid >> pgrp && pgrp == group && state != 'Z') return false;
  }
  return true;
}

size_t pipe_max_size() {
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  size_t bytes = 0;
  return in >> bytes ? bytes : 0;
}

uint64_t start_time_in_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return 0;
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The first word after the parenthesis is the state, field 3, so counting starts there: in "12
  // (a b) S 1", S is 3 and the parent's id 1 is 4.
  for (int number = 3; number <= 22 && fields >> field; ++number)
    if (number == 22) return std::stoull(field);
  return 0;
}

std::optional<int> exit_status_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
  const pid_t child = ::fork();
  // _exit leaves out the exit handlers and stream flushing inherited from the parent. Only the low
  // eight bits of the result survive, so 256 would read as 0.
  if (child == 0) ::_exit(body());
  if (child < 0) return std::nullopt;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal gives none, just as a time-out does.
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

bool group_gone_within(pid_t group, std::chrono::milliseconds limit) {
  return eventually([&] { return group_gone(group); }, limit);
}

std::optional<pid_t> read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

std::optional<pid_t> wait_for_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  std::optional<pid_t> pid;
  eventually([&] { return (pid = read_pid(file)).has_value(); }, limit);
  return pid;
}

std::optional<unsigned long long> status_mask(const std::filesystem::path& status_file, std::string_view field) {
  std::ifstream in(status_file);
  const std::string prefix = std::string(field) + ":";
  // The digits are read as hex, after the tab that stoull skips: "SigIgn:" followed by
  // 0000000000001000 gives 0x1000, which is signal_bit(13).
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return std::stoull(line.substr(prefix.size()), nullptr, 16);
  return std::nullopt;
}

size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

size_t open_fd_count() {
  size_t count = 0;
  // The iterator's own descriptor on the folder is among the entries; it is not counted.
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;
}

}  // namespace test_support
