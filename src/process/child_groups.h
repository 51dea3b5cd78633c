// Ending process groups. Every child the process module starts leads a process group of its own in
// the application's session; at shutdown each such group is stopped whole: SIGTERM, up to a grace
// period for it to go, then SIGKILL. Children that do not lead a group of their own (the web view's
// helper processes, programs the page opened) or that left the session on purpose (a terminal the
// user keeps) are not this module's and are left alone.
//
// A group is addressed by its id, whatever state its leader is in: a leader that has exited and not
// been reaped yet (a zombie), or one already reaped, leaves its group's other members running, and
// they are stopped all the same.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace child_groups {

inline constexpr std::chrono::milliseconds kDefaultGrace{2000};

// The process ids of this process's children that lead a process group of their own in this
// process's session, zombies included (their groups may still have running members).
std::vector<pid_t> group_leading_children();

// Whether any process of the group is still running (zombies do not count).
bool group_alive(pid_t group);

// Stops the group by its id: SIGTERM, up to grace for every member to go, then SIGKILL to what is
// left, and returns once nothing of it runs (a member that even SIGKILL cannot end within five
// seconds, stuck in the kernel, is given up). Zombies are left for their parents' waits. Returns
// whether any member was running. Never signals group ids 0 and 1.
bool stop_process_group(pid_t group, std::chrono::milliseconds grace = kDefaultGrace);

// Stops every group group_leading_children() names, all at once: SIGTERM, then SIGKILL to what is
// left after the grace period. Returns once no process of those groups is running (zombies are
// left for their parents' waits to collect). Returns the number of groups it stopped.
size_t end_child_process_groups(std::chrono::milliseconds grace = kDefaultGrace);

}  // namespace child_groups
