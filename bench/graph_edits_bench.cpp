// Costs of the user's graph edits, each beside the plain SQL work it cannot avoid, in one run:
// - a subgraph conversion moving 500 nodes of a 10,000-node workspace, against the node SELECT of
//   the conversion plus 500 plain payload UPDATEs in one transaction (target: within 2x);
// - a tag change on a 256 KiB payload, against a raw SELECT, parse, dump and UPDATE (within 1.5x);
// - branch deletion of 1,000 and of 10,000 nodes in a workspace of 10,000 more (the per-node cost
//   should stay flat).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "common/json.h"
#include "db/store.h"
#include "graph/deletions.h"
#include "graph/node_edits.h"
#include "graph/subgraph_conversion.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

constexpr int64_t kSubtrees = 16;
constexpr int64_t kSubtreeNodes = 500;
constexpr int64_t kWorkspaceNodes = 10'000;

void check(const Status& status) {
  if (!status) throw std::runtime_error(status.error());
}

std::shared_ptr<db::Store> open_with_workspace(const test_support::TempDir& dir) {
  auto store = db::Store::open(dir.path()).value();
  check(store->write([](db::Tx& tx) {
    return tx.conn().exec(
        "INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at) "
        "VALUES ('w1', 'me', 'bench', 'c', 'u', 1);"
        "INSERT INTO thread_sessions (id, workspace_id, created_at, updated_at, local_updated_at) "
        "VALUES ('t1', 'w1', 'c', 'u', 1)");
  }));
  return store;
}

// Inserts one node row as the node writer would leave it.
class NodeSeeder {
 public:
  explicit NodeSeeder(db::Tx& tx)
      : insert_(tx.conn()
                    .prepare("INSERT INTO local_nodes (id, workspace_id, parent_id, role, content, status, thread_id, "
                             "payload_json, created_at, updated_at, local_updated_at) "
                             "VALUES (?1, 'w1', ?2, ?3, ?4, 'completed', 't1', ?5, ?6, ?6, 1)")
                    .value()) {}
  Status add(const std::string& id, const std::optional<std::string>& parent, const std::string& role, int64_t order) {
    const std::string content = "message " + id;
    Json payload = {{"id", id}, {"role", role}, {"content", content}, {"threadId", "t1"}, {"status", "completed"}};
    if (parent) payload["parentId"] = *parent;
    char created[32];
    std::snprintf(created, sizeof created, "2024-01-01T00:00:%08lldZ", static_cast<long long>(order));
    TRY(insert_.reset());
    TRY(insert_.bind_all(id, parent, role, content, payload.dump(), std::string(created)));
    TRY(insert_.run());
    return {};
  }

 private:
  db::sqlite::Statement insert_;
};

// An anchor with kSubtrees user roots below it, each the top of a 500-node subtree (every node
// under the one 1-4 places before it), and filler up to 10,000 nodes.
std::shared_ptr<db::Store> conversion_store(const test_support::TempDir& dir) {
  auto store = open_with_workspace(dir);
  check(store->write([](db::Tx& tx) -> Status {
    NodeSeeder seed(tx);
    int64_t order = 0;
    TRY(seed.add("anchor", std::nullopt, "user", order++));
    for (int64_t s = 0; s < kSubtrees; ++s) {
      const std::string prefix = "s" + std::to_string(s) + "-";
      TRY(seed.add(prefix + "0", "anchor", "user", order++));
      for (int64_t i = 1; i < kSubtreeNodes; ++i)
        TRY(seed.add(prefix + std::to_string(i), prefix + std::to_string((i - 1) / 4), i % 2 ? "assistant" : "user",
                     order++));
    }
    for (int64_t i = order; i < kWorkspaceNodes; ++i) TRY(seed.add("filler-" + std::to_string(i), "anchor", "user", i));
    return {};
  }));
  return store;
}

void BM_ConvertSubgraph500Of10000(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = conversion_store(dir);
  int64_t s = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(s++);
    auto result = graph::convert_subgraph_to_thread(*store, "w1", "s" + id + "-0", "key-" + id, "thread-" + id, "me");
    if (!result || int64_t(result->moved_node_ids.size()) != kSubtreeNodes)
      state.SkipWithError(result ? "wrong subtree" : result.error().c_str());
  }
}
BENCHMARK(BM_ConvertSubgraph500Of10000)->Iterations(kSubtrees)->Unit(benchmark::kMillisecond);

// The floor: the conversion's node SELECT and 500 UPDATEs of the same payloads, one transaction.
void BM_ConvertBaselineSelectAnd500Updates(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = conversion_store(dir);
  for (auto _ : state) {
    check(store->write([](db::Tx& tx) -> Status {
      auto select = TRY(tx.conn().prepare(
          "SELECT id, parent_id, role, status, thread_id, content, base_commit_sha, payload_json FROM local_nodes "
          "WHERE workspace_id = ?1 AND deleted_at IS NULL"));
      TRY(select.bind_all("w1"));
      std::vector<std::pair<std::string, std::string>> moved;
      while (TRY(select.step())) {
        std::string id = select.text(0);
        if (id.starts_with("s0-")) moved.emplace_back(std::move(id), select.text(7));
      }
      auto update = TRY(tx.conn().prepare("UPDATE local_nodes SET payload_json = ?1, local_updated_at = 2 WHERE id = ?2"));
      for (const auto& [id, payload] : moved) {
        TRY(update.reset());
        TRY(update.bind_all(payload, id));
        TRY(update.run());
      }
      return {};
    }));
  }
}
BENCHMARK(BM_ConvertBaselineSelectAnd500Updates)->Iterations(kSubtrees)->Unit(benchmark::kMillisecond);

// A 256 KiB payload: a timeline of tool calls.
std::string large_payload() {
  Json timeline = Json::array();
  while (Json{{"timeline", timeline}}.dump().size() < 256 * 1024)
    timeline.push_back({{"type", "tool_call"}, {"tool", "read_file"}, {"status", "completed"},
                        {"input", {{"path", "src/module/file.cpp"}, {"offset", timeline.size()}}},
                        {"output", std::string(160, 'o')}});
  return Json{{"role", "assistant"}, {"threadId", "t1"}, {"execution_data", {{"timeline", timeline}}}}.dump();
}

std::shared_ptr<db::Store> large_node_store(const test_support::TempDir& dir) {
  auto store = open_with_workspace(dir);
  const std::string payload = large_payload();
  check(store->write([&](db::Tx& tx) -> Status {
    auto insert = TRY(tx.conn().prepare(
        "INSERT INTO local_nodes (id, workspace_id, role, payload_json, created_at, updated_at, local_updated_at) "
        "VALUES ('big', 'w1', 'assistant', ?1, 'c', 'u', 1)"));
    TRY(insert.bind_all(payload));
    TRY(insert.run());
    return {};
  }));
  return store;
}

void BM_TagChange256KiB(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = large_node_store(dir);
  bool add = true;
  for (auto _ : state) {
    auto reply = graph::update_node_tags(*store, "w1", "me", "big", {"reviewed"}, add ? "add" : "remove");
    if (!reply) state.SkipWithError(reply.error().c_str());
    add = !add;
  }
}
BENCHMARK(BM_TagChange256KiB)->Unit(benchmark::kMicrosecond);

void BM_TagBaselineSelectParseDumpUpdate256KiB(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = large_node_store(dir);
  bool add = true;
  for (auto _ : state) {
    check(store->write([&](db::Tx& tx) -> Status {
      auto select = TRY(tx.conn().prepare("SELECT payload_json FROM local_nodes WHERE id = 'big'"));
      TRY(select.step());
      Json payload = Json::parse(select.text(0));
      payload["tags"] = add ? Json::array({"reviewed"}) : Json::array();
      auto update = TRY(tx.conn().prepare("UPDATE local_nodes SET payload_json = ?1 WHERE id = 'big'"));
      TRY(update.bind_all(payload.dump()));
      TRY(update.run());
      return {};
    }));
    add = !add;
  }
}
BENCHMARK(BM_TagBaselineSelectParseDumpUpdate256KiB)->Unit(benchmark::kMicrosecond);

// A branch of n nodes (each under the one 1-4 places before it) beside 10,000 other nodes of the
// workspace: the cost follows the branch, not the workspace.
void BM_DeleteBranch(benchmark::State& state) {
  const int64_t n = state.range(0);
  test_support::TempDir dir;
  auto store = open_with_workspace(dir);
  check(store->write([&](db::Tx& tx) -> Status {
    NodeSeeder seed(tx);
    for (int64_t i = 0; i < n; ++i)
      TRY(seed.add("b" + std::to_string(i), i == 0 ? std::nullopt : std::optional("b" + std::to_string((i - 1) / 4)),
                   "user", i));
    for (int64_t i = 0; i < kWorkspaceNodes; ++i)
      TRY(seed.add("other" + std::to_string(i), std::nullopt, "user", n + i));
    return {};
  }));
  for (auto _ : state) {
    auto row = graph::delete_branch(*store, "w1", "me", "b0");
    if (!row) state.SkipWithError(row.error().c_str());
  }
  state.counters["per_node"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeleteBranch)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
