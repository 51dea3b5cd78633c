// Start-up reconciliation and one timeline repair batch on a store the size of a long-used
// installation: 10,000 ledger rows (1,000 interrupted), 200,000 journal events, 20,000 nodes.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "db/reconcile/reconcile.h"
#include "db/store.h"
#include "support/temp_dir.h"

namespace {

// The recursive WITH clauses act as counters: starting at 0 and adding while i < 49 yields 0 to
// 49, so 50 workspaces. Event 25 shows how the rows link: 25 / 20 puts it in run-1, 25 % 20 + 1
// makes its seq 6, and 25 % 4 = 1 makes it a tool_result whose tool_use_id, t24, names the
// tool_use just before it. In a raw string the \n in the tool output stays a backslash and an n,
// so it reaches the payload as a JSON escape.
constexpr const char* kSeed = R"sql(
INSERT INTO local_workspaces (id, name, created_at, updated_at, local_updated_at, cloud_backup_enabled)
WITH RECURSIVE w(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM w WHERE i < 49)
SELECT 'w' || i, 'w' || i, '1', '1', 1, i % 2 FROM w;

-- 9,000 settled runs and 1,000 interrupted ones (every tenth).
INSERT INTO agent_run_ledger (run_id, user_node_id, assistant_node_id, workspace_id, worktree_path, agent_type,
                              status, phase, started_at, updated_at, terminal_status, server_final_persisted,
                              cleanup_completed)
WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < 9999)
SELECT 'run-' || i, 'user-' || i, 'asst-' || i, 'w' || (i % 50), '/tmp/wt/' || i, 'codex',
       CASE WHEN i % 10 = 0 THEN 'running' ELSE 'completed' END,
       CASE WHEN i % 10 = 0 THEN 'running' ELSE 'cleaned' END,
       1000 + i, 2000 + i,
       CASE WHEN i % 10 = 0 THEN NULL ELSE 'completed' END,
       CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END,
       CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END
FROM r;

-- 20 journal events per run.
INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp)
WITH RECURSIVE e(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM e WHERE i < 199999)
SELECT 'run-' || (i / 20), 'asst-' || (i / 20), (i % 20) + 1,
       CASE i % 4 WHEN 0 THEN 'tool_use' WHEN 1 THEN 'tool_result' WHEN 2 THEN 'thinking' ELSE 'message' END,
       CASE i % 4
         WHEN 0 THEN '{"type":"tool_use","name":"bash","input":{"cmd":"ls -la"},"id":"t' || i || '","timestamp":' || i || '}'
         WHEN 1 THEN '{"type":"tool_result","tool_name":"bash","output":"file-a\nfile-b\nfile-c","tool_use_id":"t' || (i - 1) || '"}'
         WHEN 2 THEN '{"type":"thinking","thinking":"looking at the files"}'
         ELSE '{"type":"message","content":"working on it"}' END,
       1000 + i
FROM e;

-- A user and an assistant node per run; the assistant payloads predate structured timelines.
INSERT INTO local_nodes (id, workspace_id, parent_id, role, content, status, execution_data_json, payload_json,
                         created_at, updated_at, local_updated_at)
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
SELECT 'user-' || i, 'w' || (i % 50), NULL, 'user', 'please do ' || i, 'completed', NULL,
       '{"content":"please do ' || i || '","role":"user"}', '1', '1', i FROM n
UNION ALL
SELECT 'asst-' || i, 'w' || (i % 50), 'user-' || i, 'assistant', 'done ' || i, 'completed', NULL,
       '{"content":"done ' || i || '","role":"assistant","execution_data":{"timeline":[{"type":"message","content":"done"}]}}',
       '1', '1', i FROM n;
)sql";

// Puts the interrupted runs back as a quit left them.
constexpr const char* kInterruptAgain =
    "UPDATE agent_run_ledger SET status = 'running', phase = 'running', failure_reason = NULL, "
    "needs_user_action_reason = NULL WHERE terminal_status IS NULL";

// Members are destroyed in reverse order, so this struct lets go of db before dir. Keep dir
// declared first, or the directory object would go while the store is still held.
struct Store {
  test_support::TempDir dir;
  std::shared_ptr<db::Store> db;
};

// The static is built on the first call and shared by both benchmarks, so seeding happens once and
// changes made by one benchmark stay for the next. If opening or seeding throws, the static stays
// unset and a later call tries again.
Store& store() {
  static std::unique_ptr<Store> shared = [] {
    auto made = std::make_unique<Store>();
    auto opened = db::Store::open(made->dir.path());
    if (!opened) throw std::runtime_error(opened.error());
    made->db = *opened;
    // The whole seed script runs inside one write callback, so its inserts share a transaction.
    auto seeded = made->db->write([](db::Tx& tx) { return tx.conn().exec(kSeed); });
    if (!seeded) throw std::runtime_error(seeded.error());
    return made;
  }();
  return *shared;
}

// Runs SQL on the shared store in a write of its own and throws on failure, so a benchmark can't
// carry on from a half-prepared state.
void exec(const char* sql) {
  auto status = store().db->write([&](db::Tx& tx) { return tx.conn().exec(sql); });
  if (!status) throw std::runtime_error(status.error());
}

void BM_ReconcileAgentRunsOnStartup(benchmark::State& state) {
  // Calling store() here, before the loop, keeps the first-use seeding out of the measured time.
  auto& store_ = *store().db;
  for (auto _ : state) {
    // The reset is needed before each timed call because the previous call may have changed the
    // rows. It touches those with a NULL terminal_status, which the seed gives to runs 0, 10, 20
    // and so on, and it runs with the clock stopped.
    state.PauseTiming();
    exec(kInterruptAgain);
    state.ResumeTiming();
    auto count = store_.write([](db::Tx& tx) { return db::reconcile::reconcile_agent_runs_on_startup(tx); });
    if (!count) state.SkipWithError(count.error().c_str());
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_ReconcileAgentRunsOnStartup)->Unit(benchmark::kMillisecond)->Iterations(10);

// Each batch repairs the next 100 of the 10,000 assistant nodes whose timelines need the journal.
void BM_RepairTimelineBatchOf100(benchmark::State& state) {
  auto& store_ = *store().db;
  for (auto _ : state) {
    // The batches are kept between iterations, so each call moves on to nodes not yet repaired.
    // Ten iterations use 1,000 of the 10,000; more than 100 in one process would run out of nodes.
    auto written = store_.write([](db::Tx& tx) { return db::reconcile::repair_legacy_local_node_timelines(tx, 100); });
    // The success test comes first because *written may be read only when there is a value. The
    // message is chosen the same way: a short batch has no error text of its own.
    if (!written || *written != 100) state.SkipWithError(written ? "fewer than 100 nodes written" : written.error().c_str());
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_RepairTimelineBatchOf100)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
