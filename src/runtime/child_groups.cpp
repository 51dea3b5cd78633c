/*
 * Finds and ends process groups by scanning /proc. The scan feeds a visitor with parsed stat
 * lines; on it rest the search for children that lead a group and the test whether a group still
 * lives. Both ending functions send SIGTERM, poll until the grace runs out, send SIGKILL to what
 * is left and then wait for it to go.
 */
#include "runtime/child_groups.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace child_groups {
namespace {

constexpr std::chrono::milliseconds kPollInterval{25};

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

// One line of /proc/<pid>/stat. The command name sits in parentheses and may itself hold spaces or
// parentheses, so the fields are read after its last ')'.
std::optional<ProcStat> read_stat(const std::filesystem::path& dir) {
  std::ifstream in(dir / "stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // For "42 (a) b) S 1 42 42" the last ')' is the one after b, so the fields read are S, 1, 42 and
  // 42.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat stat;
  try {
    stat.pid = std::stoi(line.substr(0, line.find(' ')));
  } catch (...) {
    return std::nullopt;
  }
  std::istringstream fields(line.substr(close + 1));
  if (!(fields >> stat.state >> stat.ppid >> stat.pgrp >> stat.session)) return std::nullopt;
  return stat;
}

template <class Visit>
void for_each_process(Visit visit) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // A process that ends between the listing and this read has no stat line to give and is passed
    // over.
    if (auto stat = read_stat(entry.path())) visit(*stat);
  }
}

}  // namespace

std::vector<pid_t> group_leading_children() {
  const pid_t self = ::getpid();
  const pid_t session = ::getsid(0);
  std::vector<pid_t> leaders;
  for_each_process([&](const ProcStat& p) {
    // The child must lead its own group, since signalling a group it merely belongs to could reach
    // this process as well. Children in a session of their own are left out.
    if (p.ppid == self && p.pgrp == p.pid && p.session == session && p.state != 'Z') leaders.push_back(p.pid);
  });
  return leaders;
}

bool group_alive(pid_t group) {
  bool alive = false;
  // Zombies do not count: nothing here reaps them, so counting them would keep the waits below
  // from ending.
  for_each_process([&](const ProcStat& p) { alive = alive || (p.pgrp == group && p.state != 'Z'); });
  return alive;
}

void end_process_group(pid_t group, std::chrono::milliseconds grace) {
  // Zero must not reach kill, where it would mean the caller's own group; a negative value would
  // be negated into a single process id.
  if (group <= 0 || !group_alive(group)) return;
  ::kill(-group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (group_alive(group) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
  if (group_alive(group)) ::kill(-group, SIGKILL);
  while (group_alive(group)) std::this_thread::sleep_for(kPollInterval);
}

size_t end_child_process_groups(std::chrono::milliseconds grace) {
  std::vector<pid_t> groups = group_leading_children();
  for (pid_t group : groups) ::kill(-group, SIGTERM);
  auto alive = [&] {
    return std::any_of(groups.begin(), groups.end(), [](pid_t g) { return group_alive(g); });
  };
  // One deadline serves the whole list: three stubborn groups with a grace of 2 s are killed after
  // about 2 s, not 6.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
  for (pid_t group : groups)
    if (group_alive(group)) ::kill(-group, SIGKILL);
  while (alive()) std::this_thread::sleep_for(kPollInterval);
  return groups.size();
}

}  // namespace child_groups
