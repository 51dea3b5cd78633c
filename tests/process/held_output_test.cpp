// The reader of output held open after its child's exit is one of the process's owned threads: the
// shutdown's let-go ends it, and its join of those threads waits for the whole of its end.
#include "process/held_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <memory>

#include "common/owned_threads.h"
#include "process/child_process.h"
#include "support/process_probe.h"
#include "support/thread_census.h"

namespace {

// Once the let-go has ended the reading thread, the join of the process's owned threads returns
// only after the thread's exit has released its per-thread state (a library's, such as OpenSSL's
// error queue): no reader runs on into the process's exit.
TEST(HeldOutput, TheLetGoEndsTheReaderAndTheJoinOfOwnedThreadsWaitsForItsEnd) {
  child_process::Command command("/bin/sh");
  command.args({"-c", "(echo late; exec sleep 300) & exit 0"})
      .new_process_group()
      .stdout_mode(child_process::Stdio::piped);
  auto leader = child_process::spawn(command);
  ASSERT_TRUE(leader) << leader.error();
  const pid_t group = leader->pid;
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOWAIT), 0);  // exited, unreaped

  // Shared with the sink, which the reader may still hold should the test fail before the let-go.
  struct Reading {
    test_support::PerThreadState reader_state;
    std::promise<void> read;
    std::atomic<bool> first{true};
  };
  auto reading = std::make_shared<Reading>();
  held_output::adopt(std::move(*leader), [reading](child_pump::Stream, std::string_view bytes) {
    if (bytes.empty() || !reading->first.exchange(false)) return;
    reading->reader_state.hold_on_this_thread();
    reading->read.set_value();
  });
  ASSERT_EQ(reading->read.get_future().wait_for(test_support::kPatience), std::future_status::ready);

  EXPECT_GE(held_output::let_go_all(), 1u);
  EXPECT_TRUE(test_support::group_gone_within(group));
  ASSERT_TRUE(common::owned_threads::join_all(test_support::kPatience));
  EXPECT_TRUE(reading->reader_state.released()) << "the reading thread was not joined";
}

}  // namespace
