// Ending process groups. Every child the process module starts leads a process group of its own in
// the application's session; at shutdown each such group is stopped whole: SIGTERM, up to a grace
// period for it to go, then SIGKILL. Children that do not lead a group of their own (the web view's
// helper processes, programs the page opened) or that left the session on purpose (a terminal the
// user keeps) are not this module's and are left alone.
//
// A group is addressed by its id, whatever state its leader is in: a leader that has exited and not
// been reaped yet (a zombie), or one already reaped, leaves its group's other members running, and
// they are stopped all the same.
//
// Every stop of a group in the application goes through GroupStopping: the first signal (SIGTERM,
// or SIGHUP for a terminal), up to a grace period for the group to go, then SIGKILL to what is left.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace child_groups {

inline constexpr std::chrono::milliseconds kDefaultGrace{2000};

// How a group is asked to go before it is killed.
struct StopPlan {
  int first_signal = SIGTERM;
  std::chrono::milliseconds grace = kDefaultGrace;
};

// The process groups this image started in its session: those its children lead (zombie leaders
// included: their groups may still have running members), and those holding a process with this
// image's mark (process_table::image_mark) whose leader is gone (a git that ended and was reaped
// while its filter runs on). This process's own group is never among them.
std::vector<pid_t> groups_of_this_image();

// Whether the group is alive: some member of it is not a zombie. A zombie leader with a running
// member is alive; a group whose members are all zombies is gone, as nothing of it runs (its
// zombies wait for their parents' reaps).
bool group_alive(pid_t group);

// One stop of some groups, step by step, for callers that wait in their own way (the pump reads
// output meanwhile; the terminal decides before the SIGKILL whether the group is still its own).
class GroupStopping {
 public:
  using Clock = std::chrono::steady_clock;

  // Sends plan.first_signal to each of the groups that is alive now; groups already gone and ids 0
  // and 1 are dropped and never signalled.
  GroupStopping(std::vector<pid_t> groups, StopPlan plan);

  // The groups that were alive at the start.
  const std::vector<pid_t>& groups() const { return groups_; }
  // Why the first signal could not be sent to a group that was alive, if it could not.
  const std::optional<std::string>& signal_error() const { return signal_error_; }
  Clock::time_point grace_end() const { return grace_end_; }
  // Whether any of the groups is still alive.
  bool alive() const;
  // Waits until the groups are gone or the grace is over.
  void wait_out_grace() const;
  // SIGKILL to each of the groups still alive.
  void kill_rest() const;
  // Waits up to a few seconds for what SIGKILL hit to go; a member stuck in the kernel is given up.
  void wait_after_kill() const;

 private:
  std::vector<pid_t> groups_;
  Clock::time_point grace_end_;
  std::optional<std::string> signal_error_;
};

// Stops the group by its id: the plan's first signal, up to its grace for every member to go, then
// SIGKILL to what is left, and returns once nothing of it runs (a member that even SIGKILL cannot
// end within five seconds, stuck in the kernel, is given up). Zombies are left for their parents'
// waits. Returns whether the group was alive. Never signals group ids 0 and 1.
bool stop_process_group(pid_t group, StopPlan plan = {});
bool stop_process_group(pid_t group, std::chrono::milliseconds grace);

// Stops the groups all at once, each as stop_process_group does. Returns the number of groups it
// stopped (those alive at the start).
size_t stop_process_groups(std::vector<pid_t> groups, StopPlan plan = {});

// Stops every group groups_of_this_image() names, all at once, as stop_process_group does.
// Returns the number of groups it stopped (those alive at the start).
size_t end_child_process_groups(std::chrono::milliseconds grace = kDefaultGrace);

// SIGKILL, at once, to every group groups_of_this_image() names that is alive, without waiting for
// them to go: for a shutdown past its bound, which ends the process (or replaces its image) next.
// Returns the number of groups signalled.
size_t kill_child_process_groups();

}  // namespace child_groups
