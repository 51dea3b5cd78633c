// Process groups stopped by their id, whatever state their leader is in, and what the process table
// tells of another process (its environment, its working directory, the instance that started it).
#include "process/child_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "process/child_process.h"
#include "process/process_table.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pid a script wrote to file, once it has.
pid_t wait_for_pid(const fs::path& file) {
  for (;;) {
    if (auto pid = test_support::read_pid(file)) return *pid;
    std::this_thread::sleep_for(10ms);
  }
}

// A leader of its own group in this session that starts a member of its group, writes the member's
// pid and exits without being reaped: a zombie leader whose group still runs. A member that ignores
// SIGTERM (the ignored disposition survives its exec) is ended only by SIGKILL.
struct ZombieLedGroup {
  test_support::TempDir dir;
  child_process::Child leader;
  pid_t member = 0;

  explicit ZombieLedGroup(bool member_ignores_term = false) {
    child_process::Command command("sh");
    const std::string ignore = member_ignores_term ? "trap '' TERM; " : "";
    command.args({"-c", ignore + "sleep 300 & echo $! > '" + (dir / "member").string() + "'"}).new_process_group();
    leader = child_process::spawn(command).value();
    member = wait_for_pid(dir / "member");
    // The leader is done once its own process has exited; nobody reaps it yet.
    while (process_table::read_process(leader.pid).value_or(process_table::ProcessEntry{}).state != 'Z')
      std::this_thread::sleep_for(10ms);
  }
  ~ZombieLedGroup() {
    ::kill(-leader.pid, SIGKILL);
    (void)leader.wait();
  }
};

TEST(ChildGroups, ShutdownStopsAGroupWhoseLeaderIsAZombie) {
  ZombieLedGroup group;
  ASSERT_TRUE(child_groups::group_alive(group.leader.pid));
  EXPECT_EQ(child_groups::end_child_process_groups(200ms), 1u);
  EXPECT_TRUE(test_support::group_gone(group.leader.pid)) << "member " << group.member << " outlived the shutdown";
}

TEST(ChildGroups, AGroupIsStoppedByItsIdWhileItsLeaderIsAZombie) {
  for (bool member_ignores_term : {false, true}) {
    SCOPED_TRACE(member_ignores_term ? "member ignores SIGTERM" : "member ends on SIGTERM");
    ZombieLedGroup group(member_ignores_term);
    ASSERT_TRUE(child_groups::group_alive(group.leader.pid));
    EXPECT_TRUE(child_groups::stop_process_group(group.leader.pid, 200ms));
    EXPECT_TRUE(test_support::group_gone(group.leader.pid)) << "member " << group.member << " outlived the stop";
    EXPECT_EQ(process_table::read_process(group.leader.pid).value_or(process_table::ProcessEntry{}).state, 'Z')
        << "the leader is left for its parent's wait";
  }
}

TEST(ChildGroups, AGroupIsStoppedByItsIdAfterItsLeaderWasReaped) {
  ZombieLedGroup group;
  (void)group.leader.wait();  // the leader is gone for good; its member runs on
  ASSERT_TRUE(child_groups::group_alive(group.leader.pid));
  EXPECT_TRUE(child_groups::stop_process_group(group.leader.pid, 200ms));
  EXPECT_TRUE(test_support::group_gone(group.leader.pid));
  EXPECT_FALSE(child_groups::stop_process_group(group.leader.pid, 200ms)) << "nothing left to stop";
  EXPECT_FALSE(child_groups::stop_process_group(1, 200ms)) << "never init's group";
}

TEST(ProcessTable, ReadsAnotherProcesssEnvironmentDirectoryAndInstance) {
  test_support::TempDir dir;
  child_process::Command command("sleep");
  command.arg("300").current_dir(dir.path()).env("QB_PROBE", "a=b").new_process_group();
  auto child = child_process::spawn(command).value();
  // The child may still be between fork and exec, with the parent's environment: wait for the exec.
  for (int i = 0; i < 500 && !process_table::environment_value(child.pid, "QB_PROBE"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  EXPECT_EQ(process_table::environment_value(child.pid, "QB_PROBE"), "a=b");
  EXPECT_EQ(process_table::environment_value(child.pid, "QB_PROB"), std::nullopt);
  EXPECT_EQ(process_table::working_dir(child.pid), fs::canonical(dir.path()));
  EXPECT_TRUE(process_table::any_process_works_in(dir.path()));
  EXPECT_TRUE(process_table::path_within(dir.path() / "a/b", dir.path()));
  EXPECT_FALSE(process_table::path_within(dir.path().string() + "-other", dir.path()));

  // An instance mark names a process by pid and start time: a reused pid is no longer that instance.
  const std::string own = process_table::instance_marker();
  EXPECT_TRUE(process_table::instance_alive(own));
  const auto entry = process_table::read_process(child.pid).value();
  const std::string child_mark = std::to_string(child.pid) + "." + std::to_string(entry.start_time);
  EXPECT_TRUE(process_table::instance_alive(child_mark));
  EXPECT_FALSE(process_table::instance_alive(std::to_string(child.pid) + "." + std::to_string(entry.start_time + 1)));
  for (const char* bad : {"", "12", "x.1", "1.x"}) EXPECT_FALSE(process_table::instance_alive(bad)) << bad;

  ::kill(child.pid, SIGKILL);
  (void)child.wait();
  EXPECT_FALSE(process_table::instance_alive(child_mark));
  EXPECT_FALSE(process_table::any_process_works_in(dir.path()));
}

// The mark names an instance by pid and true start time, also for a process whose command name
// holds spaces and parentheses: a mark with a live pid and another start time (as a reused pid
// gives) names an instance that is gone.
TEST(InstanceMark, NamesAProcessByItsStartTime) {
  test_support::TempDir dir;
  const fs::path program = dir.path() / "q) (x y";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  child_process::Command command(program.string());
  command.arg("300").new_process_group();
  auto child = child_process::spawn(command).value();
  // Until the child has exec'd and carries that name.
  auto name = [&] {
    std::ifstream in("/proc/" + std::to_string(child.pid) + "/comm");
    std::string text;
    std::getline(in, text);
    return text;
  };
  for (int i = 0; i < 3000 && name() != "q) (x y"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(name(), "q) (x y");

  const uint64_t started = test_support::start_time_in_stat(child.pid);
  ASSERT_NE(started, 0u);
  const auto entry = process_table::read_process(child.pid).value();
  EXPECT_EQ(entry.start_time, started);
  EXPECT_EQ(entry.ppid, ::getpid());
  EXPECT_EQ(entry.pgrp, child.pid);
  const std::string pid = std::to_string(child.pid);
  EXPECT_TRUE(process_table::instance_alive(pid + "." + std::to_string(started)));
  for (uint64_t other : {uint64_t{0}, started - 1, started + 1})
    EXPECT_FALSE(process_table::instance_alive(pid + "." + std::to_string(other))) << other;
  if (!std::getenv(process_table::kInstanceVariable)) {
    EXPECT_EQ(process_table::instance_marker(),
              std::to_string(::getpid()) + "." + std::to_string(test_support::start_time_in_stat(::getpid())));
  }

  ::kill(child.pid, SIGKILL);
  (void)child.wait();
  EXPECT_FALSE(process_table::instance_alive(pid + "." + std::to_string(started)));
}

}  // namespace
