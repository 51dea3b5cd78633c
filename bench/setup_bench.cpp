// The headless set-up sequence ("total setup time"): on an empty store, and on a store the size of a
// long-used installation (10,000 ledger rows of which 1,000 were interrupted by the last quit,
// 200,000 journal events, 100,000 nodes), every run in one real git repository whose worktrees the
// set-up reclaims. Each iteration is one start: a new application handle and the whole sequence.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/app_handle.h"
#include "app/async_runtime.h"
#include "compose/setup.h"
#include "db/store.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string large_store_seed(const std::string& repo_path) {
  return R"sql(
BEGIN;
INSERT INTO local_workspaces (id, name, created_at, updated_at, local_updated_at, cloud_backup_enabled)
WITH RECURSIVE w(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM w WHERE i < 19)
SELECT 'ws' || i, 'workspace ' || i, '1', '1', 1, i % 2 FROM w;

INSERT INTO agent_run_ledger (run_id, user_node_id, assistant_node_id, workspace_id, repo_path, worktree_path,
                              branch_name, agent_type, status, phase, started_at, updated_at, terminal_status,
                              server_final_persisted, cleanup_completed)
WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < 9999)
SELECT 'run' || i, 'u' || i, 'a' || i, 'ws' || (i % 20), ')sql" +
         repo_path + R"sql(', '/tmp/worktrees/a' || i, 'quillbay/a' || i, 'claude',
       CASE WHEN i % 10 = 3 THEN 'running' ELSE 'completed' END,
       CASE WHEN i % 10 = 3 THEN 'running' ELSE 'cleaned' END,
       1700000000 + i, 1700000100 + i,
       CASE WHEN i % 10 = 3 THEN NULL ELSE 'completed' END,
       CASE WHEN i % 10 = 3 THEN 0 ELSE 1 END,
       CASE WHEN i % 10 = 3 THEN 0 ELSE 1 END
FROM r;

INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp)
WITH RECURSIVE e(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM e WHERE i < 199999)
SELECT 'run' || (i / 20), 'a' || (i / 20), (i % 20) + 1,
       CASE i % 20 WHEN 19 THEN 'stop' WHEN 0 THEN 'start' ELSE 'message' END,
       '{"type":"message","content":"step ' || (i % 20) || ' of the run"}', 1700000000 + i
FROM e;

INSERT INTO local_nodes (id, workspace_id, parent_id, role, content, status, payload_json, created_at, updated_at,
                         local_updated_at)
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)
SELECT 'u' || i, 'ws' || (i % 20), NULL, 'user', 'task ' || i, 'completed',
       '{"role":"user","content":"task ' || i || '"}', '2024-01-01 00:00:00', '2024-01-01 00:00:00', i FROM n
UNION ALL
SELECT 'a' || i, 'ws' || (i % 20), 'u' || i, 'assistant', 'answer ' || i, 'completed',
       '{"role":"assistant","content":"answer ' || i || '","execution_data":{}}',
       '2024-01-01 00:00:00', '2024-01-01 00:00:00', i FROM n;
COMMIT;
)sql";
}

// Puts the interrupted runs back as a quit leaves them, so that every start repairs them again.
constexpr const char* kInterruptAgain =
    "UPDATE agent_run_ledger SET status = 'running', phase = 'running', failure_reason = NULL, "
    "needs_user_action_reason = NULL WHERE terminal_status IS NULL";

void exec(const fs::path& data_dir, const std::string& sql) {
  auto store = db::Store::open(data_dir);
  if (!store) throw std::runtime_error(store.error());
  auto done = (*store)->write([&](db::Tx& tx) { return tx.conn().exec(sql); });
  if (!done) throw std::runtime_error(done.error());
}

// One start of the application on data_dir per iteration; only run_setup itself is timed.
void run_starts(benchmark::State& state, const fs::path& data_dir, const char* before_each = nullptr) {
  for (auto _ : state) {
    state.PauseTiming();
    if (before_each) exec(data_dir, before_each);
    app::AppOptions options;
    options.dirs = platform::app_dirs_under(data_dir);
    options.worker_threads = 1;
    auto app = std::make_unique<app::AppHandle>(std::move(options));
    state.ResumeTiming();
    auto status = app_setup::run_setup(*app);
    state.PauseTiming();
    if (!status) state.SkipWithError(status.error().c_str());
    app->stop_services();  // background services hold the application until stopped
    app->runtime().shutdown();
    app.reset();
    state.ResumeTiming();
  }
}

struct Fixture {
  test_support::TempDir root;
  Fixture() {
    setenv("QUILLBAY_LOG_DIR", (root / "logs").c_str(), 1);
    test_support::use_hermetic_git_env();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SetupEmptyStore(benchmark::State& state) {
  const fs::path data = fixture().root / "empty";
  exec(data, "SELECT 1");  // the store exists: this is a later start, not the first
  run_starts(state, data);
}
BENCHMARK(BM_SetupEmptyStore)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SetupLargeStore(benchmark::State& state) {
  const fs::path data = fixture().root / "large";
  static const bool seeded = [&] {
    test_support::GitRepo repo(fixture().root / "repo");
    repo.write("README.md", "hello\n");
    repo.commit_all("first");
    exec(data, large_store_seed(repo.path().string()));
    return true;
  }();
  benchmark::DoNotOptimize(seeded);
  run_starts(state, data, kInterruptAgain);
}
BENCHMARK(BM_SetupLargeStore)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Each start prints its trace on standard error; keep the report readable.
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
