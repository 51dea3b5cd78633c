// The run-start tests' world: a real store, a real git repository with one commit, a run registry,
// an event sink that records what the page would receive, and adapters substituted through the
// run services (small sh programs written per test). Worktrees, sandboxes and caches live in the
// test's temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/run_services.h"
#include "agents/start_records.h"
#include "agents/start_run.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "log/logging.h"
#include "support/eventually.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/log_fixture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace run_start_test {

using common::Json;

class RunStartFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)log_test::fresh_log_dir();
    test_support::use_hermetic_git_env();
    setenv("QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").c_str(), 1);
    setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").c_str(), 1);
    setenv("QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").c_str(), 1);
    repo.write("README.md", "hello\n");
    base = repo.commit_all("first");
    db::StoreOptions options;
    store = db::Store::open(dir / "data", std::move(options)).value();
    app.manage(store);
    ASSERT_TRUE(logging::init_logging(app.log_context()));
    app.set_event_sink([this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mutex);
      if (name == "agent:event") sent.push_back(payload);
      changed.notify_all();
    });
    registry = app.try_state<agents::AgentState>();
    add_workspace(false);
    services = agents::default_run_services();
    auto defaults = services.resolve_adapter;
    services.resolve_adapter = [this, defaults](const app::AppHandle& a,
                                                std::string_view type) -> Result<agents::AdapterProgram> {
      std::lock_guard lock(mutex);
      if (auto it = adapters.find(std::string(type)); it != adapters.end()) return it->second;
      return defaults(a, type);
    };
    // The managed services read this->services at each call, so a test may change any piece.
    auto managed = std::make_shared<agents::RunServices>();
    managed->resolve_adapter = [this](auto&&... a) { return services.resolve_adapter(a...); };
    managed->ensure_profile_ready = [this](auto&&... a) { return services.ensure_profile_ready(a...); };
    managed->resolve_credentials = [this](auto&&... a) { return services.resolve_credentials(a...); };
    managed->provider_supports_model = [this](auto&&... a) { return services.provider_supports_model(a...); };
    managed->mark_provider_failure = [this](auto&&... a) { return services.mark_provider_failure(a...); };
    managed->sync_auth_failure_from_event = [this](auto&&... a) { services.sync_auth_failure_from_event(a...); };
    managed->persist_codex_auth_state = [this](auto&&... a) { return services.persist_codex_auth_state(a...); };
    managed->persist_opencode_auth_state = [this](auto&&... a) { return services.persist_opencode_auth_state(a...); };
    managed->persist_insight_candidates = [this](auto&&... a) { return services.persist_insight_candidates(a...); };
    app.manage(std::move(managed));
  }

  // How long a test waits for its runs to end. A run's set-up, child and finalisation all run
  // under the sanitizers and slow down with the machine: the bound only says how long a failing
  // test waits, and stays below ctest's per-test time-out.
  static constexpr std::chrono::minutes kRunsEndWithin{3};
  // The same for a run that moves hundreds of megabytes through its reader, or finalises tens: a
  // minute of processor time under the sanitizers alone, several times that on a busy machine. Such
  // a test's ctest time-out is raised to match (its name in cmake/Subsystems.cmake).
  static constexpr std::chrono::minutes kHeavyRunEndsWithin{25};

  void TearDown() override {
    // Nothing of a run may outlive its test's directory.
    EXPECT_TRUE(registry->runs_in_flight.wait_idle_for(kRunsEndWithin));
  }

  // Makes agent type `type` run `sh -c body` (body sees the run's arguments as "$@").
  void adapter(const std::string& type, const std::string& body) {
    auto program = test_support::write_script(dir / "bin", type + "-adapter", body);
    std::lock_guard lock(mutex);
    adapters[type] = agents::AdapterProgram{program.string(), {}};
  }

  agents::StartAgentRunIntent intent(const std::string& run_id, const std::string& node_id, const std::string& type,
                                     std::vector<std::string> args = {}) {
    agents::StartAgentRunIntent in;
    in.run_id = run_id;
    in.assistant_node_id = node_id;
    in.workspace_id = "ws-1";
    in.repo_path = repo.path().string();
    in.parent_commit = base;
    in.agent_type = type;
    in.args = std::move(args);
    in.auth_token = "token-1";
    in.current_user_id = "user-1";
    in.run_context.run_id = run_id;
    in.run_context.execution_data = Json{{"parentId", "U"}, {"workspace_id", "ws-1"}};
    add_node(node_id);
    return in;
  }

  // Starts the run and waits until it has ended (set-up failure recorded, or exit handled), at most
  // `within`.
  Result<agents::StartAgentRunResponse> start_and_wait(agents::StartAgentRunIntent in,
                                                       std::chrono::minutes within = kRunsEndWithin) {
    auto response = agents::start_agent_run_internal(app, agents::run_deps_of(app), std::move(in));
    EXPECT_TRUE(registry->runs_in_flight.wait_idle_for(within));
    return response;
  }

  std::optional<db::AgentRunLedgerRow> ledger(const std::string& node) {
    return store->read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node); }).value();
  }
  std::vector<db::AgentRunJournalEvent> journal(const std::string& run_id) {
    return store->read([&](db::ReadTx& tx) { return db::journal::list_agent_run_events_after(tx, run_id, 0); })
        .value();
  }
  // The "event" of every "agent:event" sent for node, in order.
  std::vector<Json> events_for(const std::string& node) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& payload : sent)
      if (payload.value("nodeId", "") == node) out.push_back(payload["event"]);
    return out;
  }
  std::vector<std::string> types_for(const std::string& node) {
    std::vector<std::string> out;
    for (const auto& event : events_for(node)) out.push_back(event.value("type", ""));
    return out;
  }
  // Waits until an event of the type was sent for node.
  bool wait_for_event(const std::string& node, const std::string& type,
                      std::chrono::milliseconds timeout = test_support::kPatience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      for (const auto& payload : sent)
        if (payload.value("nodeId", "") == node && payload["event"].value("type", "") == type) return true;
      return false;
    });
  }
  std::string backend_log() { return log_test::read_file(log_test::process_log_dir() / "backend.log"); }

  // The assistant node in the graph (payload with parent "U" in workspace "ws-1"), unless it is
  // there already; prelaunch stages, set-up failures and finalisation write to it.
  void add_node(const std::string& node) {
    auto written = store->write([&](db::Tx& tx) -> Status {
      if (TRY(db::nodes::get_local_node_payload(tx, node))) return {};
      return db::nodes::upsert_local_node(
          tx, node, "ws-1",
          common::to_compact(Json{{"id", node}, {"role", "assistant"}, {"workspaceId", "ws-1"}, {"parentId", "U"},
                                  {"content", ""}}));
    });
    ASSERT_TRUE(written) << written.error();
  }
  // Workspace "ws-1", connected to the repository, with or without cloud backup, and its user node
  // "U".
  void add_workspace(bool cloud_backup) {
    auto written = store->write([&](db::Tx& tx) -> Status {
      // "user-1" is this store's local user, so the workspace is the active user's own.
      auto identity = TRY(tx.conn().prepare(
          "INSERT OR REPLACE INTO local_app_kv (key, value, created_at, updated_at) "
          "VALUES ('local_user_id', 'user-1', 0, 0)"));
      TRY(identity.run());
      auto insert = TRY(tx.conn().prepare(
          "INSERT OR REPLACE INTO local_workspaces (id, user_id, name, local_repo_path, folder_path, repo_path, "
          "connection_status, created_at, updated_at, local_updated_at, cloud_backup_enabled) "
          "VALUES ('ws-1', 'user-1', 'Workspace', ?1, ?1, ?1, 'connected', 't0', 't0', 1, ?2)"));
      TRY(insert.bind_all(repo.path().string(), int64_t{cloud_backup ? 1 : 0}));
      TRY(insert.run());
      return db::nodes::upsert_local_node(
          tx, "U", "ws-1",
          R"({"id":"U","role":"user","workspaceId":"ws-1","content":"Please add a retry to the upload."})");
    });
    ASSERT_TRUE(written) << written.error();
  }
  Json node_execution_data(const std::string& node) {
    auto text = store->read([&](db::ReadTx& tx) -> Result<std::string> {
      auto stmt = TRY(tx.conn().prepare("SELECT execution_data_json FROM local_nodes WHERE id = ?1"));
      TRY(stmt.bind_all(node));
      TRY(stmt.step());
      return stmt.text(0);
    });
    return common::parse_json(text.value()).value();
  }

  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string base;
  app::AppHandle app = test_support::make_test_app(dir / "app", 2);
  std::shared_ptr<db::Store> store;
  std::shared_ptr<agents::AgentState> registry;
  agents::RunServices services;
  std::map<std::string, agents::AdapterProgram> adapters;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> sent;
};

}  // namespace run_start_test
