// Building a launch plan reads and parses every live node payload of the workspace once; the rest
// (parent lookup, interior test, path packet, prompts) should add little on top. Compare
// BM_BuildPlan with BM_ListAndParseNodes at the same size: at most 1.5x; and 10,000 nodes against
// 1,000: at most 12x.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/json.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "launch/launch_plan.h"
#include "launch/launch_service.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

// A workspace of `count` conversation nodes of about 2 KB each in one thread, a chain of replies;
// the last node is the parent of the launch, its path naming the latest 200 nodes.
std::shared_ptr<db::Store> seeded_store(const test_support::TempDir& dir, int64_t count) {
  auto store = db::Store::open(dir.path()).value();
  auto status = store->write([&](db::Tx& tx) -> Status {
    Json path = Json::array();
    for (int64_t i = 0; i < count; ++i) {
      const std::string id = "node-" + std::to_string(i);
      Json payload = {{"id", id},
                      {"role", i % 2 == 0 ? "user" : "assistant"},
                      {"content", std::string(1900, 'c')},
                      {"createdAt", "2026-01-01T00:00:" + std::to_string(100000 + i)},
                      {"threadId", "t1"},
                      {"llmProvider", "codex"}};
      if (i > 0) payload["parentId"] = "node-" + std::to_string(i - 1);
      if (i >= count - 200) path.push_back(id);
      if (i == count - 1) {
        payload["path_ids"] = path;
        payload["execution_data"] = {{"meta", {{"provider_thread_id", "thr"}, {"provider_turn_id", "turn"}}}};
      }
      TRY(db::nodes::upsert_local_node(tx, id, "w1", common::to_compact(payload)));
    }
    return {};
  });
  if (!status) throw std::runtime_error(status.error());
  return store;
}

agent_launch::AgentLaunchRequest request_for(int64_t count) {
  Json json = {{"requestId", "r"},   {"runId", "run"},           {"workspaceId", "w1"},
               {"threadId", "t1"},   {"baseCommit", "abc"},      {"userNodeId", "u"},
               {"assistantNodeId", "a"}, {"userPrompt", "Go on"}, {"agentType", "claude"},
               {"currentUserId", "me"},  {"assistantNode", Json::object()},
               {"contextParentNodeId", "node-" + std::to_string(count - 1)}};
  return json_read::read<agent_launch::AgentLaunchRequest>(json).value();
}

void BM_BuildPlan(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = seeded_store(dir, state.range(0));
  agent_launch::AgentLaunchService service(store);
  const auto request = request_for(state.range(0));
  for (auto _ : state) {
    auto plan = service.build_plan(request);
    if (!plan) state.SkipWithError(plan.error().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_BuildPlan)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The baseline: the store's listing and parsing the same rows, nothing else.
void BM_ListAndParseNodes(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = seeded_store(dir, state.range(0));
  for (auto _ : state) {
    auto parsed = store->read([](db::ReadTx& tx) -> Result<size_t> {
      auto rows = TRY(db::nodes::list_local_nodes_for_workspace(tx, "w1"));
      size_t count = 0;
      for (const auto& row : rows) count += common::parse_json(row.payload).has_value();
      return count;
    });
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ListAndParseNodes)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
