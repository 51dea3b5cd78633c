/*
 * Finds the process groups started by this image and ends them with a first signal, a grace
 * period, then SIGKILL for what remains. GroupStopping keeps the groups and the grace deadline,
 * which runs from its construction, and stop_process_groups calls its steps in order. Liveness is
 * polled from the process table; a group with only zombies left counts as gone, and reaping them
 * is not done here.
 */
#include "process/child_groups.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/os_error.h"
#include "process/process_table.h"

namespace child_groups {
namespace {

constexpr std::chrono::milliseconds kPollInterval{25};
// How long members get to go after SIGKILL before they are given up.
constexpr std::chrono::seconds kKillWait{5};

using Clock = GroupStopping::Clock;

template <class Alive>
void wait_while(const Alive& alive, Clock::time_point deadline) {
  while (alive() && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
}

}  // namespace

std::vector<pid_t> groups_of_this_image() {
  const pid_t self = ::getpid();
  return process_table::groups_in_own_session([self](const process_table::ProcessEntry& p) {
    // A zombie leader still qualifies, as its group may hold live members.
    const bool leads_a_child_group = p.ppid == self && p.pgrp == p.pid;
    return leads_a_child_group ||
           (!p.zombie() && process_table::image_mark(p.pid) == process_table::ImageMark::this_image);
  });
}

bool group_alive(pid_t group) {
  if (group <= 0) return false;
  // No process of the group at all, zombies included: nothing to read the table for.
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  // Signal 0 also succeeds for zombies, so only the table can tell whether a live member remains.
  bool alive = false;
  process_table::for_each_process(
      [&](const process_table::ProcessEntry& p) { alive = alive || (p.pgrp == group && !p.zombie()); });
  return alive;
}

GroupStopping::GroupStopping(std::vector<pid_t> groups, StopPlan plan)
    : groups_(std::move(groups)), grace_end_(Clock::now() + plan.grace) {
  // Group 1 must go too: kill(-1, ...) would signal every process this one may signal.
  std::erase_if(groups_, [](pid_t group) { return group <= 1 || !group_alive(group); });
  // ESRCH means the group ended since the check; only the first other error is kept, and the
  // remaining groups are still signalled.
  for (pid_t group : groups_)
    if (::kill(-group, plan.first_signal) != 0 && errno != ESRCH && !signal_error_)
      signal_error_ = common::last_os_error_text();
}

bool GroupStopping::alive() const {
  return std::any_of(groups_.begin(), groups_.end(), [](pid_t group) { return group_alive(group); });
}

void GroupStopping::wait_out_grace() const {
  wait_while([this] { return alive(); }, grace_end_);
}

void GroupStopping::kill_rest() const {
  for (pid_t group : groups_)
    if (group_alive(group)) ::kill(-group, SIGKILL);
}

void GroupStopping::wait_after_kill() const {
  wait_while([this] { return alive(); }, Clock::now() + kKillWait);
}

// Counts the groups alive at the start, including one that outlasts kKillWait.
size_t stop_process_groups(std::vector<pid_t> groups, StopPlan plan) {
  GroupStopping stopping(std::move(groups), plan);
  if (stopping.groups().empty()) return 0;
  stopping.wait_out_grace();
  if (stopping.alive()) {
    stopping.kill_rest();
    stopping.wait_after_kill();
  }
  return stopping.groups().size();
}

bool stop_process_group(pid_t group, StopPlan plan) { return stop_process_groups({group}, plan) == 1; }

bool stop_process_group(pid_t group, std::chrono::milliseconds grace) {
  return stop_process_group(group, StopPlan{.grace = grace});
}

size_t end_child_process_groups(std::chrono::milliseconds grace) {
  return stop_process_groups(groups_of_this_image(), StopPlan{.grace = grace});
}

// Neither grace nor wait: members may still be exiting on return.
size_t kill_child_process_groups() {
  size_t signalled = 0;
  for (pid_t group : groups_of_this_image())
    if (group_alive(group) && ::kill(-group, SIGKILL) == 0) ++signalled;
  return signalled;
}

}  // namespace child_groups
