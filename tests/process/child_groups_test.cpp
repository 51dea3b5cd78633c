// Process groups stopped by their id, whatever state their leader is in, and what the process table
// tells of another process (its environment, its working directory, the instance that started it).
#include "process/child_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "process/child_process.h"
#include "process/child_pump.h"
#include "process/process_table.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A leader of its own group in this session that starts a member of its group, writes the member's
// pid and exits without being reaped: a zombie leader whose group still runs. A member that ignores
// SIGTERM (the ignored disposition survives its exec) is ended only by SIGKILL.
struct ZombieLedGroup {
  test_support::TempDir dir;
  child_process::Child leader;
  pid_t member = 0;

  explicit ZombieLedGroup(bool member_ignores_term = false)
      : ZombieLedGroup(member_ignores_term ? "trap '' TERM" : ":", "sleep 300") {}
  // The member runs member_setup, then member_body, in a subshell. The group is handed over once
  // the setup has run: the traps it sets are in place before any signal comes, however late a busy
  // machine gets to them.
  ZombieLedGroup(const std::string& member_setup, const std::string& member_body) {
    const std::string ready = (dir / "ready").string();
    child_process::Command command("sh");
    command
        .args({"-c", "(" + member_setup + "; : > '" + ready + "'; " + member_body + ") & echo $! > '" +
                         (dir / "member").string() + "'"})
        .new_process_group();
    leader = child_process::spawn(command).value();
    member = test_support::wait_for_pid_file(dir / "member").value();
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(ready); })) << "the member never got ready";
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

// A group of this session whose leader was reaped while a member deaf to SIGTERM runs on (a git
// that ended while its filter runs), one member started under each mark: this image's is among the
// image's groups and ends with the shutdown, or at once at its bound; an earlier image's ends when a
// new image starts; an unmarked one is nobody's and is left alone.
TEST(ChildGroups, AGroupIsTheImagesByItsMarkAfterItsLeaderWasReaped) {
  if (std::getenv(process_table::kInstanceVariable)) GTEST_SKIP() << "runs below an instance, whose mark it carries";
  const std::string own = process_table::instance_marker();
  const std::string earlier = own.substr(0, own.rfind('.')) + ".earlier-image";
  test_support::TempDir dir;
  // The leader's pid (its group's id) once it has exited and been reaped, its member running.
  const auto group_marked = [&](const std::string& name, const std::string& mark) {
    const fs::path member = dir / (name + ".member");
    child_process::Command command("sh");
    command.args({"-c", "(trap '' TERM; sleep 300) & echo $! > '" + member.string() + "'"}).new_process_group();
    if (!mark.empty()) command.env(process_table::kInstanceVariable, mark);
    auto leader = child_process::spawn(command).value();
    EXPECT_TRUE(test_support::wait_for_pid_file(member));
    (void)leader.wait();
    return leader.pid;
  };
  const pid_t this_image = group_marked("this", own), earlier_image = group_marked("earlier", earlier),
              unmarked = group_marked("unmarked", "");
  const auto groups = child_groups::groups_of_this_image();
  EXPECT_NE(std::find(groups.begin(), groups.end(), this_image), groups.end());
  for (pid_t other : {earlier_image, unmarked}) EXPECT_EQ(std::find(groups.begin(), groups.end(), other), groups.end());

  EXPECT_EQ(child_groups::kill_child_process_groups(), 1u);
  EXPECT_TRUE(test_support::group_gone_within(this_image));
  EXPECT_EQ(process_table::end_what_earlier_images_left(), 1u);
  EXPECT_TRUE(test_support::group_gone_within(earlier_image));
  EXPECT_TRUE(child_groups::group_alive(unmarked));
  EXPECT_TRUE(child_groups::stop_process_group(unmarked, 100ms));
}

// Every stop of a group goes one way: the plan's first signal (SIGTERM, or SIGHUP for a terminal),
// the grace, then SIGKILL to what is left. The member writes down which signal reached it first.
TEST(ProcessGroupStop, TheFirstSignalThenSigkillAfterTheGrace) {
  struct Case {
    int first_signal;
    const char* ignored;   // what the member ignores ("" for nothing)
    const char* recorded;  // which signal the member saw first ("" when it ignored it)
  };
  for (const Case& c : {Case{SIGTERM, "", "TERM"}, Case{SIGHUP, "", "HUP"}, Case{SIGTERM, "TERM", ""},
                        Case{SIGHUP, "HUP", ""}}) {
    SCOPED_TRACE(std::string("first signal ") + (c.first_signal == SIGHUP ? "HUP" : "TERM") + ", ignored " +
                 c.ignored);
    test_support::TempDir record_dir;
    const std::string record = "'" + (record_dir.path() / "first").string() + "'";
    std::string traps = "trap 'echo HUP > " + record + "; exit 0' HUP; trap 'echo TERM > " + record + "; exit 0' TERM";
    if (*c.ignored) traps += std::string("; trap '' ") + c.ignored;
    ZombieLedGroup group(traps, "while :; do sleep 1; done");
    ASSERT_TRUE(child_groups::group_alive(group.leader.pid)) << "a zombie leader with a running member is alive";
    // Where the member goes on the first signal the grace is long, so only that signal can end it.
    const std::chrono::milliseconds grace = *c.ignored ? std::chrono::milliseconds(300) : 10min;
    EXPECT_TRUE(child_groups::stop_process_group(group.leader.pid, {.first_signal = c.first_signal, .grace = grace}));
    EXPECT_TRUE(test_support::group_gone(group.leader.pid)) << "member " << group.member << " outlived the stop";
    std::ifstream in(record_dir.path() / "first");
    std::string seen;
    std::getline(in, seen);
    EXPECT_EQ(seen, c.recorded);
  }
}

// A group whose leader and members have all exited, unreaped, runs nothing: it is gone, and a stop
// that waits for it to go ends at once instead of waiting out its grace.
TEST(ProcessGroupStop, AGroupOfZombiesOnlyIsGone) {
  child_process::Command command("sleep");
  command.arg("300").new_process_group();
  auto leader = child_process::spawn(command).value();
  // A member this test is the parent of and leaves unreaped until the end.
  const pid_t member = ::fork();
  if (member == 0) {
    ::setpgid(0, leader.pid);
    ::_exit(0);
  }
  ASSERT_GT(member, 0);
  ::setpgid(member, leader.pid);  // whichever of the two runs first; the other fails harmlessly
  auto entry = [](pid_t pid) { return process_table::read_process(pid).value_or(process_table::ProcessEntry{}); };
  while (entry(member).state != 'Z') std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entry(member).pgrp, leader.pid);
  EXPECT_TRUE(child_groups::group_alive(leader.pid)) << "the leader runs";

  // The pump stops the group on its deadline: the leader goes on SIGTERM and is reaped, the zombie
  // member stays, and the stop is over without waiting out ten minutes' grace.
  child_pump::Limits limits;
  limits.deadline = child_pump::Clock::now();
  limits.stop_grace = 10min;
  auto pumped = std::async(std::launch::async, [&] {
    return child_pump::pump(leader, limits, [](child_pump::Stream, std::string_view) {}, nullptr, "sleep");
  });
  const bool ended = pumped.wait_for(2min) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waited for a group of zombies";
  EXPECT_FALSE(child_groups::group_alive(leader.pid));
  EXPECT_FALSE(child_groups::stop_process_group(leader.pid, 200ms)) << "nothing of it runs";
  ::waitpid(member, nullptr, 0);  // the group is empty now, and a waiting stop ends too
  auto run = pumped.get();
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal(), SIGTERM);
}

TEST(ProcessTable, ReadsAnotherProcesssEnvironmentDirectoryAndInstance) {
  test_support::TempDir dir;
  child_process::Command command("sleep");
  command.arg("300").current_dir(dir.path()).env("QB_PROBE", "a=b").new_process_group();
  auto child = child_process::spawn(command).value();
  // The child may still be between fork and exec, with the parent's environment: wait for the exec.
  test_support::eventually([&] { return process_table::environment_value(child.pid, "QB_PROBE").has_value(); });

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
// gives) names an instance that is gone; and this process's own mark names this image of it.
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
  // Another process's mark with an image part: its process decides (its image cannot be seen).
  EXPECT_TRUE(process_table::instance_alive(pid + "." + std::to_string(started) + ".image"));
  if (!std::getenv(process_table::kInstanceVariable)) {
    // This process's own mark names its pid, its start time and this image. A mark an earlier image
    // of this same process left (a restart replaces the image, pid and start time stay) names an
    // instance that is gone, with or without an image part.
    const std::string process = std::to_string(::getpid()) + "." +
                                std::to_string(test_support::start_time_in_stat(::getpid()));
    const std::string own = process_table::instance_marker();
    EXPECT_TRUE(own.starts_with(process + ".")) << own;
    EXPECT_GT(own.size(), process.size() + 1) << own;
    EXPECT_TRUE(process_table::instance_alive(own));
    for (const std::string& earlier : {process, process + ".earlier-image", own + "x"})
      EXPECT_FALSE(process_table::instance_alive(earlier)) << earlier;
  }

  ::kill(child.pid, SIGKILL);
  (void)child.wait();
  EXPECT_FALSE(process_table::instance_alive(pid + "." + std::to_string(started)));
}

// A mark names its data folder by the folder's identity: the same through a link to it, another
// for another folder; a mark without a folder part names none, and the folder part never decides
// whether the instance runs.
TEST(InstanceMark, NamesItsDataFolderByTheFoldersIdentity) {
  test_support::TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "copy");
  fs::create_directory_symlink(dir / "data", dir / "link");
  std::ofstream(dir / "file") << "x";
  const std::string identity = process_table::data_folder_identity(dir / "data").value();
  EXPECT_EQ(process_table::data_folder_identity(dir / "link"), identity);
  EXPECT_NE(process_table::data_folder_identity(dir / "copy").value(), identity);
  EXPECT_EQ(process_table::data_folder_identity(dir / "file"), std::nullopt);
  EXPECT_EQ(process_table::data_folder_identity(dir / "missing"), std::nullopt);

  // The parent of this test runs on meanwhile.
  const pid_t parent = ::getppid();
  const std::string live = std::to_string(parent) + "." + std::to_string(test_support::start_time_in_stat(parent));
  const std::string mark = process_table::mark_with_data_folder(live, identity);
  EXPECT_TRUE(process_table::mark_names_data_folder(mark, identity));
  EXPECT_TRUE(process_table::instance_alive(mark));
  EXPECT_FALSE(process_table::instance_alive(process_table::mark_with_data_folder("999999999.1", identity)));
  for (const std::string& other : {live, mark + "0", process_table::mark_with_data_folder(live, "")})
    EXPECT_FALSE(process_table::mark_names_data_folder(other, identity)) << other;
  EXPECT_FALSE(process_table::mark_names_data_folder(mark, ""));
}

}  // namespace
