/*
 * Builds application handles whose directories lie under a given root. The shorter make_test_app
 * supplies the system clock and passes on to the longer one, which registers a fresh AgentState
 * and McpContext before it returns the handle. program_lifetime_app registers neither and stores
 * its handle in a list shared by the whole process.
 */
#include "support/test_app.h"

#include <mutex>
#include <vector>

#include "agents/agent_state.h"
#include "app/mcp_context.h"

namespace test_support {

app::AppHandle make_test_app(const std::filesystem::path& root, unsigned worker_threads) {
  return make_test_app(root, common::system_clock(), worker_threads);
}

app::AppHandle make_test_app(const std::filesystem::path& root, std::shared_ptr<common::Clock> clock,
                             unsigned worker_threads) {
  app::AppOptions options;
  options.clock = std::move(clock);
  options.dirs = platform::app_dirs_under(root);
  options.worker_threads = worker_threads;
  app::AppHandle app(std::move(options));
  app.manage(std::make_shared<agents::AgentState>());
  app.manage(std::make_shared<app::McpContext>());
  return app;
}

app::AppHandle& program_lifetime_app(const std::filesystem::path& root) {
  app::AppOptions options;
  options.dirs = platform::app_dirs_under(root);
  options.worker_threads = 1;
  // Never released; the list keeps every handle reachable, so the leak checker does not report it.
  static std::mutex mutex;
  // The vector holds pointers, so a reference returned earlier stays valid when push_back
  // reallocates.
  static auto* kept = new std::vector<std::unique_ptr<app::AppHandle>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::make_unique<app::AppHandle>(std::move(options)));
  return *kept->back();
}

}  // namespace test_support
