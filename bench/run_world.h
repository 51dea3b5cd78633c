// A world for benchmarks of whole agent runs: a real repository with one commit, a real store, the
// application with its run registry, and the bench program itself as the run's adapter child.
//
// The bench's main() answers its own fixture-child arguments (whatever adapter() passes first)
// before it hands the rest to Google Benchmark.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_state.h"
#include "agents/run_services.h"
#include "agents/start_run.h"
#include "db/store.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace bench_runs {

// The path of the running program, which the bench starts again as a fixture child.
inline std::string this_program() {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return std::string(self, size_t(std::max<ssize_t>(n, 0)));
}

struct RunWorld {
  test_support::TempDir tmp;
  test_support::GitRepo repo{tmp / "repo"};
  std::string base;
  app::AppHandle app = test_support::make_test_app(tmp / "app", 2);
  std::shared_ptr<db::Store> store;
  std::shared_ptr<agents::AgentState> registry;

  RunWorld() {
    setenv("QUILLBAY_WORKTREE_ROOT", (tmp / "worktrees").c_str(), 1);
    setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (tmp / "sandboxes").c_str(), 1);
    setenv("QUILLBAY_SHARED_CACHE_ROOT", (tmp / "shared").c_str(), 1);
    repo.write("README.md", "hello\n");
    base = repo.commit_all("first");
    store = db::Store::open(tmp / "data").value();
    app.manage(store);
    registry = app.try_state<agents::AgentState>();
  }

  // Runs start this bench program with the leading arguments as their adapter.
  void adapter(std::vector<std::string> leading) {
    auto services = std::make_shared<agents::RunServices>(agents::default_run_services());
    services->resolve_adapter = [leading](const app::AppHandle&, std::string_view) {
      return Result<agents::AdapterProgram>(agents::AdapterProgram{this_program(), leading});
    };
    app.manage(services);
  }

  // Starts run "run-<node>" of a "bash" agent on the repository's first commit.
  void start(const std::string& node) {
    agents::StartAgentRunIntent intent;
    intent.run_id = "run-" + node;
    intent.assistant_node_id = node;
    intent.repo_path = repo.path().string();
    intent.parent_commit = base;
    intent.agent_type = "bash";
    intent.auth_token = "t";
    intent.current_user_id = "u";
    intent.run_context.run_id = intent.run_id;
    intent.run_context.execution_data = common::Json{{"workspace_id", "ws"}};
    if (auto started = agents::start_agent_run_internal(app, agents::run_deps_of(app), intent); !started)
      throw std::runtime_error(started.error());
  }

  // Until the node's adapter child is registered as its live session.
  void wait_live(const std::string& node) {
    for (int i = 0; i < 1000; ++i) {
      if (registry->session_pid(node).value()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("run never became live");
  }

  void wait_idle() {
    if (!registry->runs_in_flight.wait_idle_for(std::chrono::minutes(10))) throw std::runtime_error("runs never ended");
  }
};

}  // namespace bench_runs
