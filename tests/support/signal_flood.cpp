/*
 * Runs a caller's program starts in a child process under a stream of SIGINT, and judges signal
 * state from the masks in /proc status text. The callback can use started_signal_state_fault for a
 * live pid or signal_state_fault_in for copied text; the first ends in the second. Throughout, no
 * value means "could not look", an empty string means sound, and other text is the fault.
 */
#include "support/signal_flood.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/termination_signals.h"
#include "support/process_probe.h"

namespace test_support {

namespace {

// The hex mask of one "Field:\t..." line of status text; none when the text lacks it.
std::optional<unsigned long long> mask_in(const std::string& status_lines, std::string_view field) {
  // The colon check keeps a field from matching a longer name that begins with it. stoull skips
  // the tab: "SigBlk:\t0000000000000002" gives 2, the bit of SIGINT.
  std::istringstream in(status_lines);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return std::nullopt;
}

}  // namespace

int faults_under_a_flood(const StartAndLook& start_and_look, FloodAt at, int starts) {
  const auto status = exit_status_in_child(
      [&] {
        // The child must lead its own group before the flood starts, or a group-wide kill would
        // hit the test runner too.
        if (::setpgid(0, 0) != 0 || !termination_signals::watch()) return 100;
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGQUIT, SIG_IGN);
        // A negative pid addresses a group: for group 1234, kill(-1234, SIGINT).
        const pid_t target = at == FloodAt::group ? -::getpgrp() : ::getpid();
        std::atomic<bool> stop{false};
        // Started after watch: the flood's thread holds the signals blocked too.
        std::thread flood([&] {
          while (!stop.load()) {
            (void)::kill(target, SIGINT);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        });
        // Only starts that could be looked at count. With starts = 20 the loop makes at most 200
        // attempts, and n also advances on the lost ones.
        int faults = 0, looked_at = 0;
        // A start the flood ends before it leaves the group is tried again, up to ten times over.
        for (int n = 0; n < 10 * starts && looked_at < starts; ++n) {
          const auto fault = start_and_look(n);
          if (!fault) continue;
          ++looked_at;
          if (fault->empty()) continue;
          std::fprintf(stderr, "started program %d: %s\n", n, fault->c_str());
          ++faults;
        }
        // The thread uses stop and target from this frame, and destroying an unjoined std::thread
        // would terminate the child.
        stop = true;
        flood.join();
        return looked_at == 0 ? 101 : faults;
      },
      std::chrono::minutes(2));
  return status.value_or(-1);
}

std::optional<std::string> signal_state_fault_in(const std::string& status_lines) {
  const auto blocked = mask_in(status_lines, "SigBlk");
  const auto ignored = mask_in(status_lines, "SigIgn");
  if (!blocked || !ignored) return std::nullopt;
  if (*blocked == 0 && *ignored == 0) return "";
  char text[80];
  // SIGINT blocked and SIGPIPE ignored reads "SigBlk 0000000000000002 SigIgn 0000000000001000", 47
  // characters.
  std::snprintf(text, sizeof text, "SigBlk %016llx SigIgn %016llx", *blocked, *ignored);
  return text;
}

std::optional<std::string> started_signal_state_fault(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::stringstream status;
  status << in.rdbuf();
  const std::string text = status.str();
  // A process already gone has no status file; its text is empty, so the masks are missing and the
  // result is none as well.
  if (text.find("State:\tZ") != std::string::npos) return std::nullopt;
  return signal_state_fault_in(text);
}

}  // namespace test_support
