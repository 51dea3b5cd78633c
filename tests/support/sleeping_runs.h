// Live runs around real long-lived children: each child is a `sleep 300` standing in for an agent
// process, registered in the run registry the way a launch registers one. The children are killed
// and reaped by kill_all() or when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/run_context.h"
#include "agents/run_state.h"

namespace test_support {

class SleepingRuns {
 public:
  SleepingRuns() = default;
  SleepingRuns(const SleepingRuns&) = delete;
  SleepingRuns& operator=(const SleepingRuns&) = delete;
  ~SleepingRuns() { kill_all(); }

  // Registers node_id's live run: run id "run-<node>", token "token-<node>", a child of its own.
  // With `stopping`, the run already has its cancellation asked for.
  void start(agents::AgentState& registry, const std::string& node_id, bool stopping = false) {
    pid_t pid = 0;
    const char* argv[] = {"sleep", "300", nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    children_.push_back(pid);
    agents::LiveRun run;
    run.pid = static_cast<uint32_t>(pid);
    run.auth_token = "token-" + node_id;
    agents::AgentRunContext context;
    context.run_id = "run-" + node_id;
    run.run_state = agents::make_shared_run_state(context, 0);
    if (stopping) run.run_state->lock().value()->cancel_requested = true;
    ASSERT_TRUE(registry.register_live_run(node_id, std::move(run)));
  }

  void kill_all() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    children_.clear();
  }

 private:
  std::vector<pid_t> children_;
};

}  // namespace test_support
