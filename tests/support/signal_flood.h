// Starting programs while termination signals keep arriving: every way of starting a program must
// give it an empty mask and default actions, whatever comes meanwhile. A test starts programs one
// way under a flood of SIGINT, from a forked child that leads a process group of its own (the flood
// reaches no other process of the test run) and holds the termination signals blocked and caught
// as a front door does (termination_signals::watch), ignoring SIGPIPE and SIGQUIT besides.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace test_support {

// Where the flood goes: the starting process's group (which a forked child is in until it leaves
// it), or the starting process alone.
enum class FloodAt { group, process };

// Starts a program for the n-th time, looks at it and ends it: "" when its signal state is sound,
// else what is wrong; none when it could not be looked at (the flood ended it before its exec).
using StartAndLook = std::function<std::optional<std::string>(int n)>;

// Runs start_and_look under the flood (a signal every tenth of a millisecond or so), as said
// above, until it has looked at starts programs (a start the flood ended does not count; ten times
// as many starts at most). Returns how many programs started with a signal blocked or ignored
// (each named on standard error); 101 when none could be looked at; -1 when the child did not end
// in time.
int faults_under_a_flood(const StartAndLook& start_and_look, FloodAt at, int starts);

// The fault of a program that has started (exec'd) as StartAndLook gives it: "" when no signal is
// blocked (SigBlk) or ignored (SigIgn), else its two masks in hex; none when it is gone already or
// a zombie.
std::optional<std::string> started_signal_state_fault(pid_t pid);

// The same from a copy of the program's "SigBlk:" and "SigIgn:" status lines it wrote itself.
std::optional<std::string> signal_state_fault_in(const std::string& status_lines);

}  // namespace test_support
