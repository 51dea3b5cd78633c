// Every way the process module starts a program (the posix_spawn of git, agents, adapters, editors
// and checks; the fork of a terminal's shell) gives it no blocked signal and every signal at its
// default action, under a flood of termination signals at the starting process's group.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "process/child_process.h"
#include "process/pty_child.h"
#include "support/signal_flood.h"

namespace {

constexpr int kStarts = 20;

TEST(StartedProgramSignals, ASpawnedChildStartsWithAnEmptyMaskAndDefaultActions) {
  const auto spawn_and_look = [](int) -> std::optional<std::string> {
    auto child = child_process::spawn(child_process::Command("sleep").arg("60").new_process_group());
    if (!child) return std::nullopt;
    auto fault = test_support::started_signal_state_fault(child->pid);
    ::kill(child->pid, SIGKILL);
    (void)child->wait();
    return fault;
  };
  EXPECT_EQ(test_support::faults_under_a_flood(spawn_and_look, test_support::FloodAt::group, kStarts), 0);
}

TEST(StartedProgramSignals, ATerminalsShellStartsWithAnEmptyMaskAndDefaultActions) {
  const auto spawn_on_pty_and_look = [](int) -> std::optional<std::string> {
    auto pair = process_pty::open_pty({24, 80});
    if (!pair) return std::nullopt;
    auto child = process_pty::spawn_on_pty(child_process::Command("/bin/sleep").arg("60"), std::move(pair->slave));
    if (!child) return std::nullopt;
    auto fault = test_support::started_signal_state_fault((*child)->pid());
    (void)(*child)->signal(SIGKILL);
    (void)(*child)->wait();
    return fault;
  };
  EXPECT_EQ(test_support::faults_under_a_flood(spawn_on_pty_and_look, test_support::FloodAt::group, kStarts), 0);
}

}  // namespace
