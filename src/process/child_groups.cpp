#include "process/child_groups.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "process/process_table.h"

namespace child_groups {
namespace {

constexpr std::chrono::milliseconds kPollInterval{25};
// How long members get to go after SIGKILL before they are given up.
constexpr std::chrono::seconds kKillWait{5};

using Clock = std::chrono::steady_clock;

template <class Alive>
void wait_while(const Alive& alive, Clock::time_point deadline) {
  while (alive() && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
}

}  // namespace

std::vector<pid_t> group_leading_children() {
  const pid_t self = ::getpid();
  const pid_t session = ::getsid(0);
  std::vector<pid_t> leaders;
  process_table::for_each_process([&](const process_table::ProcessEntry& p) {
    if (p.ppid == self && p.pgrp == p.pid && p.session == session) leaders.push_back(p.pid);
  });
  return leaders;
}

bool group_alive(pid_t group) {
  bool alive = false;
  process_table::for_each_process(
      [&](const process_table::ProcessEntry& p) { alive = alive || (p.pgrp == group && !p.zombie()); });
  return alive;
}

bool stop_process_group(pid_t group, std::chrono::milliseconds grace) {
  if (group <= 1 || !group_alive(group)) return false;
  ::kill(-group, SIGTERM);
  auto alive = [group] { return group_alive(group); };
  wait_while(alive, Clock::now() + grace);
  if (alive()) {
    ::kill(-group, SIGKILL);
    wait_while(alive, Clock::now() + kKillWait);
  }
  return true;
}

size_t end_child_process_groups(std::chrono::milliseconds grace) {
  std::vector<pid_t> groups = group_leading_children();
  std::erase_if(groups, [](pid_t group) { return !group_alive(group); });
  for (pid_t group : groups) ::kill(-group, SIGTERM);
  auto alive = [&] { return std::any_of(groups.begin(), groups.end(), [](pid_t g) { return group_alive(g); }); };
  wait_while(alive, Clock::now() + grace);
  for (pid_t group : groups)
    if (group_alive(group)) ::kill(-group, SIGKILL);
  wait_while(alive, Clock::now() + kKillWait);
  return groups.size();
}

}  // namespace child_groups
