#include "process/inherited_children.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "support/eventually.h"
#include "support/process_probe.h"

namespace {

constexpr int kNoSeccomp = 77;

// From now on every poll of this thread, and of the threads it starts, fails with EINVAL (as poll
// does when it is asked for more descriptors than the process may hold). False when the system
// takes no such filter.
bool make_poll_fail() {
#if defined(__x86_64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_poll, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ppoll, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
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

}  // namespace
