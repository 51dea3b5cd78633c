// The reader of output held open after its child's exit is one of the process's owned threads: it
// ends once nothing is held, and the join of those threads waits for the whole of its end.
#include "process/held_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>

#include "common/owned_threads.h"
#include "process/child_process.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/thread_census.h"

namespace {

// Once nothing is held any more, whether the shutdown's let-go took every output or the owner's
// stop ended the last one, the reading thread ends, and the join of the process's owned threads
// returns only after its exit has released its per-thread state (a library's, such as OpenSSL's
// error queue): no reader waits on with nothing to read, or runs on into the process's exit.
TEST(HeldOutput, TheReaderEndsOnceNothingIsHeldAndTheJoinOfOwnedThreadsWaitsForItsEnd) {
  for (const bool let_go_all : {true, false}) {
    SCOPED_TRACE(let_go_all ? "the shutdown's let-go" : "the owner's stop");
    child_process::Command command("/bin/sh");
    command.args({"-c", "(echo late; exec sleep 300) & exit 0"})
        .new_process_group()
        .stdout_mode(child_process::Stdio::piped);
    auto leader = child_process::spawn(command);
    ASSERT_TRUE(leader) << leader.error();
    const pid_t group = leader->pid;
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOWAIT), 0);  // exited, unreaped

    // Shared with the sink, which the reader may still hold should the test fail before the end.
    struct Reading {
      test_support::PerThreadState reader_state;
      std::promise<pid_t> read;  // by the reading thread with this id
      std::atomic<bool> first{true};
    };
    auto reading = std::make_shared<Reading>();
    const auto held = held_output::adopt(std::move(*leader), [reading](child_pump::Stream, std::string_view bytes) {
      if (bytes.empty() || !reading->first.exchange(false)) return;
      reading->reader_state.hold_on_this_thread();
      reading->read.set_value(::gettid());
    });
    auto read = reading->read.get_future();
    ASSERT_EQ(read.wait_for(test_support::kPatience), std::future_status::ready);
    // The end comes while the reader waits for more.
    const pid_t reader = read.get();
    ASSERT_TRUE(test_support::eventually([&] { return test_support::thread_sleeps(reader); }));

    if (let_go_all) EXPECT_GE(held_output::let_go_all(), 1u);
    else held->stop();
    EXPECT_TRUE(test_support::group_gone_within(group));
    ASSERT_TRUE(common::owned_threads::join_all(test_support::kPatience)) << "the reading thread still runs";
    EXPECT_TRUE(reading->reader_state.released()) << "the reading thread was not joined";
  }
}

}  // namespace
