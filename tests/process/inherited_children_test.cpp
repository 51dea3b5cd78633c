#include "process/inherited_children.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/syscall_refusal.h"

namespace {

constexpr int kNoSeccomp = 77;

// From now on every poll of this thread, and of the threads it starts, fails with EINVAL (as poll
// does when it is asked for more descriptors than the process may hold). False when the system
// takes no such filter.
bool make_poll_fail() {
  std::vector<test_support::RefusedCall> calls = {{__NR_ppoll, std::nullopt, EINVAL}};
#ifdef __NR_poll
  calls.push_back({__NR_poll, std::nullopt, EINVAL});
#endif
  return test_support::refuse_on_this_thread(calls);
}

// Whether pid has been reaped by someone (it is no longer a child to wait for); a child that has
// ended and waits to be reaped is left as it is.
bool reaped_by_someone(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// Children found at the start whose pidfds cannot be waited on are reaped all the same, looked at
// once a second, and the pidfds opened for them are closed. Runs in a child process of its own,
// which makes its own poll fail and has children to leave.
TEST(InheritedChildren, AreReapedWithNoPidfdLeftOpenWhenTheirPidfdsCannotBeWaitedOn) {
  const auto status = test_support::exit_status_in_child(
      [] {
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
          const pid_t child = ::fork();
          if (child == 0) {
            ::pause();
            ::_exit(0);
          }
          if (child < 0) return 2;
          children.push_back(child);
        }
        const size_t fds_before = test_support::open_fd_count();
        if (!make_poll_fail()) {
          for (pid_t child : children) ::kill(child, SIGKILL);
          return kNoSeccomp;
        }
        inherited_children::reap();
        for (pid_t child : children) ::kill(child, SIGKILL);
        for (pid_t child : children)
          if (!test_support::eventually([&] { return reaped_by_someone(child); })) {
            std::fprintf(stderr, "child %d was never reaped\n", static_cast<int>(child));
            return 1;
          }
        // The reaper's own wake-up descriptor goes with its stop.
        (void)inherited_children::stop_reaping();
        if (!test_support::eventually([&] { return test_support::open_fd_count() == fds_before; })) {
          std::fprintf(stderr, "%zu descriptors open, %zu before\n", test_support::open_fd_count(), fds_before);
          return 1;
        }
        return 0;
      },
      test_support::kPatience * 2);
  ASSERT_TRUE(status) << "the child process never ended";
  if (*status == kNoSeccomp) GTEST_SKIP() << "this system takes no seccomp filter";
  EXPECT_EQ(*status, 0);
}

// Starts count children that wait until they are killed, or until this process ends; none when
// one could not be started.
std::vector<pid_t> children_that_wait(int count) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    if (child < 0) return {};
    children.push_back(child);
  }
  return children;
}

// The stop (the shutdown's) ends the reaping thread and joins it at once, although the children it
// waits on run on: they are left as they are, unreaped. Runs in a child process of its own, which
// has children to leave.
TEST(InheritedChildren, TheStopEndsTheReaperAtOnceAndLeavesTheChildrenItWaitedOn) {
  const auto status = test_support::exit_status_in_child(
      [] {
        const std::vector<pid_t> children = children_that_wait(2);
        if (children.empty()) return 2;
        const size_t threads_before = test_support::thread_count();
        inherited_children::reap();
        if (test_support::thread_count() != threads_before + 1) {
          std::fprintf(stderr, "no reaping thread\n");
          return 1;
        }
        if (const size_t left = inherited_children::stop_reaping(); left != children.size()) {
          std::fprintf(stderr, "the stop left %zu children\n", left);
          return 1;
        }
        // The system lists a joined thread a moment longer.
        if (!test_support::eventually([&] { return test_support::thread_count() == threads_before; })) {
          std::fprintf(stderr, "the reaping thread is still there\n");
          return 1;
        }
        for (pid_t child : children)
          if (reaped_by_someone(child) || ::kill(child, 0) != 0) {
            std::fprintf(stderr, "child %d was not left running\n", static_cast<int>(child));
            return 1;
          }
        return inherited_children::stop_reaping() == 0 ? 0 : 1;
      },
      test_support::kPatience * 2);
  ASSERT_TRUE(status) << "the child process never ended";
  EXPECT_EQ(*status, 0);
}

// Ends the process with 0 once it runs on one thread alone, else with 1: an exit handler registered
// before the reaper's, which runs after it.
void exit_once_alone() {
  ::_exit(test_support::eventually([] { return test_support::thread_count() == 1; }) ? 0 : 1);
}

// An exit that comes without a shutdown (a front door that gives up before its set-up) ends the
// reaping thread first, although the children it waits on run on: no thread runs on into the
// exit. Runs in a child process of its own, which has children to leave.
TEST(InheritedChildren, AnExitWithoutAShutdownEndsTheReaperFirst) {
  const auto status = test_support::exit_status_in_child(
      [] {
        if (std::atexit(exit_once_alone) != 0) return 2;
        if (children_that_wait(2).empty()) return 2;
        inherited_children::reap();
        if (test_support::thread_count() != 2) return 3;
        std::exit(4);  // never this status: the handler ends the process
      },
      test_support::kPatience * 2);
  ASSERT_TRUE(status) << "the child process never ended";
  EXPECT_EQ(*status, 0) << "1: a thread still ran at the exit; 2: no children; 3: no reaping thread";
}

}  // namespace
