// The stop signal a thread waiting in poll sees at once, with its own descriptor and, where the
// system gives none, by looking between slices of the wait.
#include "common/stop_signal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/process_probe.h"

namespace {

using namespace std::chrono_literals;

// What the signal's poll must do, over a pipe: "" when it did, else what went wrong. A wait on the
// quiet pipe ends by its time limit, then once the signal is raised from another thread (whether
// the raise comes before or during the wait), with the pipe's revents left clear; input on the
// pipe is reported as poll reports it. A raised signal stays raised.
std::string check_poll(common::StopSignal& stop, int read_end, int write_end) {
  std::vector<pollfd> fds{{read_end, POLLIN, 0}};
  if (stop.poll(fds, 20) != 0 || stop.raised()) return "a quiet wait did not end by its time limit";
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    stop.raise();
  });
  const int ready = stop.poll(fds, -1);
  raiser.join();
  if (ready != 0 || fds[0].revents != 0) return "the raise did not end the wait alone";
  if (!stop.raised() || !stop.wait_for(0ms)) return "the signal is not raised";
  if (::write(write_end, "x", 1) != 1) return "no write";
  if (stop.poll(fds, -1) != 1 || !(fds[0].revents & POLLIN)) return "input was not reported";
  return "";
}

TEST(StopSignal, AWaitInPollEndsOnceItIsRaised) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  common::StopSignal stop;
  EXPECT_EQ(check_poll(stop, pipe_ends[0], pipe_ends[1]), "");
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// Made while the process may open no further descriptor, the signal has none of its own: its waits
// look at it between slices. Runs in a child process of its own, which uses up its descriptors.
TEST(StopSignal, WithoutADescriptorOfItsOwnAWaitStillEndsOnceItIsRaised) {
  const auto status = test_support::exit_status_in_child(
      [] {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return 2;
        const rlimit few{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
        std::vector<int> filling;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filling.push_back(fd);
        common::StopSignal stop;
        // Room again for what the sanitizers open while they check the threads.
        for (int fd : filling) ::close(fd);
        const std::string problem = check_poll(stop, pipe_ends[0], pipe_ends[1]);
        std::fprintf(stderr, "%s\n", problem.c_str());
        return problem.empty() ? 0 : 1;
      },
      test_support::kPatience);
  ASSERT_TRUE(status) << "the child process never ended";
  EXPECT_EQ(*status, 0);
}

}  // namespace
