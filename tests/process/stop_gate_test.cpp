#include "process/stop_gate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <thread>

#include "process/child_groups.h"
#include "process/child_process.h"
#include "process/process_runner.h"
#include "script_run.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Kind = process_runner::CommandOutputError::Kind;
using process_test::run_script;

// While a closure lives nothing starts, on any thread but one doing the stop's own work, and every
// refusal carries the stop's text; the gate opens again once the last closure is gone.
TEST(StopGate, NothingStartsWhileTheStopRunsButItsOwnWork) {
  ASSERT_TRUE(stop_gate::check_open());
  ASSERT_TRUE(run_script("exit 0"));
  {
    stop_gate::Closure stop;
    EXPECT_TRUE(stop_gate::stop_begun());
    auto spawned = child_process::spawn(child_process::Command("/bin/true"));
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), stop_gate::kEndedByTheStop);
    auto ran = run_script("exit 0");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, Kind::EndedByTheStop);
    EXPECT_TRUE(stop_gate::ended_by_stop("git [\"add\"] failed: " + ran.error().message()));
    {
      stop_gate::Closure nested;
    }
    EXPECT_FALSE(stop_gate::check_open());
    std::thread([] {
      stop_gate::StopsOwnWork own_work;
      auto cleaned = run_script("exit 0");
      ASSERT_TRUE(cleaned) << cleaned.error().message();
      EXPECT_TRUE(cleaned->status.success());
    }).join();
  }
  EXPECT_FALSE(stop_gate::stop_begun());
  EXPECT_TRUE(run_script("exit 0"));
  EXPECT_FALSE(stop_gate::ended_by_stop("git [\"add\"] failed: signal: 15 (SIGTERM)"));
}

// A child that was running when the stop began is the stop's when it ends badly (the stop ended
// its group), and its own when it ends well.
TEST(StopGate, AChildTheStopEndsFailsWithTheStopsText) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    const char* ending;  // what the child does once released
    bool stops;          // the test ends its group, as the shutdown does
    bool ended_by_stop;
  };
  for (const Case& c : {Case{"ended by the stop", "sleep 300", true, true},
                        Case{"fails on its own", "exit 3", false, true},
                        Case{"succeeds", "exit 0", false, false}}) {
    SCOPED_TRACE(c.name);
    const auto pid_file = dir / (std::string(c.name) + ".pid");
    const auto go = dir / (std::string(c.name) + ".go");
    std::optional<process_runner::RunResult<process_runner::RunOutcome>> ran;
    std::thread runner([&] {
      ran = run_script("echo $$ > '" + pid_file.string() + "'; while [ ! -e '" + go.string() +
                       "' ]; do sleep 0.05; done; " + c.ending);
    });
    const auto pid = test_support::wait_for_pid_file(pid_file);
    ASSERT_TRUE(pid);
    {
      stop_gate::Closure stop;
      FILE* released = std::fopen(go.c_str(), "w");
      ASSERT_NE(released, nullptr);
      std::fclose(released);
      if (c.stops) child_groups::stop_process_group(*pid);
      runner.join();
    }
    ASSERT_TRUE(ran);
    EXPECT_EQ(!*ran && ran->error().kind == Kind::EndedByTheStop, c.ended_by_stop);
    if (*ran) {
      EXPECT_TRUE((*ran)->status.success());
    }
  }
}

}  // namespace
