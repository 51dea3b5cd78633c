// Opening an existing, migrated store with 50 workspaces bound to a real repository, followed by the
// set-up's re-check of their folders, at two node counts. The re-check costs one git run per
// distinct folder; everything else should stay flat as the node table grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "db/store.h"
#include "graph/workspace_folders.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

struct Fixture {
  test_support::TempDir tmp;
};

// One prepared data directory per node count, built on first use.
Fixture& fixture_for(int64_t nodes) {
  static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[nodes];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  test_support::GitRepo repo(slot->tmp / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  auto store = db::Store::open(slot->tmp / "data");
  if (!store) throw std::runtime_error(store.error());
  auto status = (*store)->write([&](db::Tx& tx) -> Status {
    db::sqlite::Connection& conn = tx.conn();
    auto workspace = TRY(conn.prepare(
        "INSERT INTO local_workspaces (id, name, repo_path, created_at, updated_at, local_updated_at) "
        "VALUES (?1, ?1, ?2, '1', '1', 1)"));
    for (int i = 0; i < 50; ++i) {
      TRY(workspace.reset());
      TRY(workspace.bind_all("w" + std::to_string(i), repo.path().string()));
      TRY(workspace.run());
    }
    // Nodes as the app writes them: most without an output commit, every tenth with one.
    auto insert = TRY(conn.prepare(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
      INSERT INTO local_nodes (id, workspace_id, role, content, status, execution_data_json, payload_json,
                               output_commit_sha, created_at, updated_at, local_updated_at)
      SELECT 'node-' || i, 'w' || (i % 50), 'assistant', 'reply ' || i, 'completed',
             '{"meta":{"run_id":"r' || i || '"},"timeline":[]}',
             '{"content":"reply ' || i || '","execution_data":{"meta":{"run_id":"r' || i || '"},"timeline":[]},"id":"node-' || i || '"}',
             CASE WHEN i % 10 = 0 THEN 'sha' || i END, '1', '1', 1
      FROM n)sql"));
    TRY(insert.bind_all(nodes));
    TRY(insert.run());
    return {};
  });
  if (!status) throw std::runtime_error(status.error());
  return *slot;
}

void BM_OpenMigratedStore(benchmark::State& state) {
  auto& fixture = fixture_for(state.range(0));
  for (auto _ : state) {
    auto store = db::Store::open(fixture.tmp / "data");
    if (!store) state.SkipWithError(store.error().c_str());
    else if (auto rechecked = graph::recheck_workspace_repo_paths(**store); !rechecked)
      state.SkipWithError(rechecked.error().c_str());
    benchmark::DoNotOptimize(store);
  }
  state.counters["nodes"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenMigratedStore)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Opening alone (no folder re-check) of 100,000 nodes against 1,000, interleaved in one run;
// "ratio" is the large store's opening time over the small one's (goal <= 1.5).
void BM_OpenHundredThousandOverOneThousand(benchmark::State& state) {
  auto& small = fixture_for(1'000);
  auto& large = fixture_for(100'000);
  using Clock = std::chrono::steady_clock;
  Clock::duration small_time{}, large_time{};
  auto open_once = [&](Fixture& fixture, Clock::duration& total) {
    auto start = Clock::now();
    auto store = db::Store::open(fixture.tmp / "data");
    if (!store) state.SkipWithError(store.error().c_str());
    store = fail("closed");  // closing is part of what an opening costs
    total += Clock::now() - start;
  };
  for (auto _ : state) {
    open_once(small, small_time);
    open_once(large, large_time);
  }
  state.counters["small_ms"] = std::chrono::duration<double, std::milli>(small_time).count() / state.iterations();
  state.counters["large_ms"] = std::chrono::duration<double, std::milli>(large_time).count() / state.iterations();
  state.counters["ratio"] = std::chrono::duration<double>(large_time) / std::chrono::duration<double>(small_time);
}
BENCHMARK(BM_OpenHundredThousandOverOneThousand)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
