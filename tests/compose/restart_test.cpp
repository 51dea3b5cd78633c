// How a restart ends, in a child process of the test whose new image is this test program (listing
// its tests) or grep reading its own process status: a shutdown past its bound still starts the
// new image unless a termination request came (one the front door already took included), and a
// request that comes after the last look waits, pending, for the new image. And the input a restart
// carries over to the new image.
#include "compose/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compose/shutdown.h"
#include "platform/termination_signals.h"
#include "support/process_probe.h"

namespace {

using namespace std::chrono_literals;

// The new image's listing goes where the death test reads: standard error.
const std::vector<std::string> kListThisSuite = {"compose_tests", "--gtest_list_tests",
                                                 "--gtest_filter=RestartEnd.*"};

void wait_forever() {
  std::promise<void> never;
  never.get_future().wait();  // the stuck call
}

TEST(RestartEnd, AShutdownPastItsBoundStartsTheNewImageUnlessASignalCame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        const app_setup::ShutdownDeadline deadline(100ms, kListThisSuite);
        wait_forever();
      },
      ::testing::ExitedWithCode(0), "AShutdownPastItsBoundStartsTheNewImageUnlessASignalCame");
  EXPECT_EXIT(
      {
        termination_signals::watch();
        const app_setup::ShutdownDeadline deadline(100ms, kListThisSuite);
        ::kill(::getpid(), SIGTERM);
        wait_forever();
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

// Past the bound, the front door answers the calls it gives up on before the process ends or its
// image is replaced, and what it had read for the new image only when no new image starts.
TEST(RestartEnd, PastTheBoundWhatIsLeftIsAnsweredFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const app_setup::PastBoundAnswers answers{[] { std::fputs("given up;", stderr); },
                                            [] { std::fputs("no new image;", stderr); }};
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        const app_setup::ShutdownDeadline deadline(100ms, kListThisSuite, -1, answers);
        wait_forever();
      },
      ::testing::ExitedWithCode(0), "given up;Running main.*RestartEnd\\.\n");
  EXPECT_EXIT(
      {
        termination_signals::watch();
        const app_setup::ShutdownDeadline deadline(100ms, kListThisSuite, -1, answers);
        ::kill(::getpid(), SIGTERM);
        wait_forever();
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "given up;no new image;");
  EXPECT_EXIT(
      {
        const app_setup::ShutdownDeadline deadline(100ms, 7, answers);
        wait_forever();
      },
      ::testing::ExitedWithCode(7), "given up;no new image;");
}

// A request noted before the last look ends the process; one that comes after it is neither lost
// nor acted on by the old image: the new image finds it pending and blocked (SIGTERM is bit 15 of
// the pending set; SIGHUP, SIGINT and SIGTERM make the blocked set), and its watch takes it.
TEST(RestartEnd, ASignalAfterTheLastLookWaitsForTheNewImage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        termination_signals::watch();
        ::kill(::getpid(), SIGINT);
        std::_Exit(app_setup::restart_unless_signalled(kListThisSuite));
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        termination_signals::watch();
        if (termination_signals::hand_over()) std::_Exit(3);
        ::kill(::getpid(), SIGTERM);
        (void)app_setup::replace_process_image("/bin/grep", {"grep", "-E", "^(ShdPnd|SigBlk)", "/proc/self/status"});
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "ShdPnd:[[:space:]]+0*4000\nSigBlk:[[:space:]]+0*4003\n");
  EXPECT_EXIT(
      {
        const sigset_t handed_over = termination_signals::signal_set();
        ::pthread_sigmask(SIG_SETMASK, &handed_over, nullptr);
        ::kill(::getpid(), SIGTERM);
        termination_signals::watch();
        const auto taken = termination_signals::take();
        std::_Exit(taken ? 128 + *taken : 5);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

// A request that comes after the last look stays pending for the process, whichever thread the
// kernel offers it to: a thread that unblocked the signals itself (as a library's may) passes it
// back and keeps them blocked from then on, so the old image neither acts on it nor loses it with
// that thread at the exec (SIGTERM is bit 15 of the process's pending set, none is the exec'ing
// thread's own). When the image cannot be replaced after all, the caller takes it.
TEST(RestartEnd, ARequestAThreadThatUnblockedTheSignalsTakesAfterTheLastLookWaitsForTheNewImage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Once watching, a thread that unblocks the signals; this one hands over, sends the process
  // SIGTERM and waits until that thread has taken it (the signals are blocked there now) and passed
  // it back (pending for the process again). The other thread runs until the exec or the exit.
  const auto passed_back_after_the_last_look = [] {
    termination_signals::watch();
    std::promise<pid_t> started;
    std::thread stray([&] {
      const sigset_t set = termination_signals::signal_set();
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      started.set_value(::gettid());
      for (;;) ::pause();
    });
    const pid_t other = started.get_future().get();
    stray.detach();
    if (termination_signals::hand_over()) std::_Exit(3);
    ::kill(::getpid(), SIGTERM);
    for (;;) {
      sigset_t pending;
      const auto blocked = test_support::status_mask("/proc/self/task/" + std::to_string(other) + "/status", "SigBlk");
      if (::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) && blocked &&
          (*blocked & test_support::signal_bit(SIGTERM)))
        break;
      ::sched_yield();
    }
  };
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        passed_back_after_the_last_look();
        (void)app_setup::replace_process_image("/bin/grep", {"grep", "-E", "^(SigPnd|ShdPnd|SigBlk)", "/proc/self/status"});
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "SigPnd:[[:space:]]+0+\nShdPnd:[[:space:]]+0*4000\nSigBlk:[[:space:]]+0*4003\n");
  EXPECT_EXIT(
      {
        passed_back_after_the_last_look();
        if (app_setup::replace_process_image("/nonexistent/quillbay", {"quillbay"})) std::_Exit(5);
        const auto taken = termination_signals::take_handed_over();
        std::_Exit(taken ? 128 + *taken : 6);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

// The next termination request, taken once it is pending, as a front door takes it.
std::optional<int> take_when_noted() {
  pollfd noted{termination_signals::fd(), POLLIN, 0};
  while (::poll(&noted, 1, -1) < 0) {
  }
  return termination_signals::take();
}

// A request the front door already took (the desktop shell's main loop takes it and quits) still
// holds back a restart asked for afterwards, as one already on its way to the main thread is: the
// process ends for the request, and no new image starts.
TEST(RestartEnd, ARequestAlreadyTakenStillEndsARestartAskedForAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        termination_signals::watch();
        ::kill(::getpid(), SIGTERM);
        if (take_when_noted() != SIGTERM) std::_Exit(3);
        std::_Exit(app_setup::restart_unless_signalled(kListThisSuite));
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

// Input a restart carries over reaches the new image at the descriptor the variable names.
TEST(CarriedInput, TheNewImageReadsWhatTheOldOneCarriedOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        auto carried = app_setup::carry_input("one\ntwo");
        if (!carried) std::_Exit(3);
        (void)app_setup::replace_process_image(
            "/bin/sh", {"sh", "-c", "cat <&\"$QUILLBAY_CARRIED_INPUT_FD\"; echo ."}, carried->get());
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "one\ntwo\\.");
}

// The new image takes only a regular file above standard error, makes it close-on-exec, and removes
// the variable whatever it named, so that no child sees it.
TEST(CarriedInput, OnlyARegularFileAboveStandardErrorIsTaken) {
  const std::string variable(app_setup::kCarriedInputVariable);
  auto file = app_setup::carry_input("x");
  ASSERT_TRUE(file) << file.error();
  const int file_fd = file->release();
  ASSERT_EQ(::fcntl(file_fd, F_SETFD, 0), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Case {
    std::string value;
    bool taken;
  } cases[] = {{"0", false}, {"2", false}, {std::to_string(pipe_fds[0]), false}, {"", false},
               {std::to_string(file_fd) + "x", false}, {std::to_string(file_fd), true}};
  for (const Case& c : cases) {
    ::setenv(variable.c_str(), c.value.c_str(), 1);
    const common::UniqueFd taken = app_setup::take_carried_input();
    EXPECT_EQ(static_cast<bool>(taken), c.taken) << c.value;
    EXPECT_EQ(std::getenv(variable.c_str()), nullptr) << c.value;
    if (!taken) continue;
    EXPECT_TRUE(::fcntl(taken.get(), F_GETFD) & FD_CLOEXEC);
    char byte = 0;
    EXPECT_EQ(::read(taken.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  }
  EXPECT_FALSE(app_setup::take_carried_input());  // no variable
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
