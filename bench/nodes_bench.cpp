// Graph-node store costs: listing a workspace (per-row cost should not grow with the workspace or
// with large tool outputs in some payloads) and writing one large node.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "db/payload/tool_output.h"
#include "common/clock.h"
#include "common/json.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

// A workspace of `count` nodes; every tenth carries a tool output of the full bound.
std::shared_ptr<db::Store> seeded_store(const test_support::TempDir& dir, int64_t count) {
  auto store = db::Store::open(dir.path()).value();
  const std::string plain = Json{{"role", "assistant"}, {"content", "a short reply"}, {"status", "completed"}}.dump();
  // Json::array is spelled out so that the timeline is an array holding one object, whose
  // toolOutput is a run of tool_output::kBound characters.
  const std::string heavy =
      Json{{"role", "assistant"},
           {"execution_data", {{"timeline", Json::array({{{"type", "tool_result"}, {"toolOutput", std::string(tool_output::kBound, 'o')}}})}}}}
          .dump();
  // One write callback and one prepared statement cover the whole seeding, so 100,000 rows don't
  // cost 100,000 transactions and SQL parses.
  auto status = store->write([&](db::Tx& tx) -> Status {
    auto insert = TRY(tx.conn().prepare(
        "INSERT INTO local_nodes (id, workspace_id, role, payload_json, created_at, updated_at, local_updated_at) "
        "VALUES (?1, 'w1', 'assistant', ?2, 'c', 'u', ?3)"));
    for (int64_t i = 0; i < count; ++i) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before the bind.
      TRY(insert.reset());
      // i % 10 == 0 makes nodes 0, 10, 20 and so on heavy: 1,000 of 10,000. The third value, i,
      // becomes local_updated_at, so the rows have distinct, rising sort keys.
      TRY(insert.bind_all("node-" + std::to_string(i), i % 10 == 0 ? heavy : plain, i));
      TRY(insert.run());
    }
    return {};
  });
  if (!status) throw std::runtime_error(status.error());
  return store;
}

void BM_ListLocalNodes(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = seeded_store(dir, state.range(0));
  for (auto _ : state) {
    auto rows = store->read([](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, "w1"); });
    if (!rows || int64_t(rows->size()) != state.range(0)) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(rows);
  }
  // The rate is rows times iterations over CPU time, and kInvert turns it into seconds per row: 3
  // iterations over 10,000 rows in 0.3 s give 0.3 / 30,000, or 10 microseconds.
  state.counters["per_row"] =
      benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListLocalNodes)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The listing interleaved with its raw floor, the SELECT of the same rows plus one JSON parse of
// each payload; "ratio" is the listing's time over the floor's (goal <= 3 at both sizes).
void BM_ListLocalNodesOverRawFloor(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = seeded_store(dir, state.range(0));
  using Clock = std::chrono::steady_clock;
  // The braces start both sums at zero; without them the durations would hold indeterminate
  // values.
  Clock::duration listing{}, raw{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto rows = store->read([](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, "w1"); });
    auto t1 = Clock::now();
    auto parsed = store->read([](db::ReadTx& tx) -> Result<size_t> {
      auto stmt = TRY(tx.conn().prepare(
          "SELECT id, workspace_id, controlled_by_node_id, payload_json, local_updated_at FROM local_nodes "
          "WHERE workspace_id = 'w1' AND deleted_at IS NULL ORDER BY local_updated_at"));
      // Column 3 is payload_json, counting from zero. has_value() adds 1 for a payload that parses
      // and 0 for one that doesn't, which also gives the parse a result that is used.
      size_t count = 0;
      while (TRY(stmt.step())) count += common::parse_json(stmt.text(3)).has_value();
      return count;
    });
    auto t2 = Clock::now();
    // The check stands after t2, so it is charged to neither side.
    if (!rows || !parsed || int64_t(rows->size()) != state.range(0)) state.SkipWithError("listing failed");
    listing += t1 - t0;
    raw += t2 - t1;
  }
  // Total time over total time, so slow rounds weigh more than in a mean of ratios: listings of
  // 30, 30 and 60 ms over floors of 20 ms give 120 / 60 = 2. Converting to double first avoids an
  // integer division of ticks.
  state.counters["ratio"] = std::chrono::duration<double>(listing) / std::chrono::duration<double>(raw);
  state.counters["listing_us_per_row"] =
      std::chrono::duration<double, std::micro>(listing).count() / double(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListLocalNodesOverRawFloor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpsertLocalNode64KiB(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  const std::string payload =
      Json{{"role", "assistant"}, {"threadId", "t1"}, {"parentId", "p1"}, {"content", std::string(64 * 1024, 'c')},
           {"execution_data", {{"timeline", Json::array({{{"type", "thinking"}}})}}}}
          .dump();
  int64_t i = 0;
  for (auto _ : state) {
    // The ids cycle through node-0 to node-99, so iteration 100 writes node-0 again and the run
    // uses at most 100 distinct ids, however many iterations the library picks.
    const std::string node = "node-" + std::to_string(i++ % 100);
    auto status = store->write([&](db::Tx& tx) { return db::nodes::upsert_local_node(tx, node, "w1", payload); });
    if (!status) state.SkipWithError(status.error().c_str());
  }
  // Throughput counts the payload's JSON text, slightly over 64 KiB a write, and not what the
  // database puts on disk.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_UpsertLocalNode64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
