// Working memory: a put of the largest allowed value (512 KiB of JSON, validated, then written in
// an immediate transaction) and the listing of an owner that holds the full 128 entries.
#include <benchmark/benchmark.h>

#include <string>

#include "db/store.h"
#include "db/working_memory/working_memory.h"
#include "support/temp_dir.h"

namespace {

struct Store {
  test_support::TempDir dir;
  std::shared_ptr<db::Store> db;

  Store() {
    db = *db::Store::open(dir.path());
    (void)db->write([](db::Tx& tx) {
      return tx.conn().exec(
          "INSERT INTO local_nodes (id, workspace_id, role, created_at, updated_at, local_updated_at) "
          "VALUES ('owner', 'ws', 'assistant', 't', 't', 1)");
    });
  }
};

// A JSON array of short strings filling exactly `bytes` bytes.
std::string json_value_of_size(size_t bytes) {
  std::string out = "[";
  while (out.size() + 8 < bytes) out += "\"abcde\",";
  out += "\"" + std::string(bytes - out.size() - 3, 'x') + "\"]";
  return out;
}

void BM_PutLargestValue(benchmark::State& state) {
  Store store;
  const std::string value = json_value_of_size(524288);
  for (auto _ : state) {
    auto r = store.db->write([&](db::Tx& tx) {
      return db::working_memory::put_orchestration_memory(tx, "owner", "ws", "big", "value", value);
    });
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(value.size()));
}
BENCHMARK(BM_PutLargestValue)->Unit(benchmark::kMillisecond);

void BM_ListFullOwner(benchmark::State& state) {
  Store store;
  const std::string value = json_value_of_size(1024);
  for (int i = 0; i < 128; ++i)
    (void)store.db->write([&](db::Tx& tx) {
      return db::working_memory::put_orchestration_memory(tx, "owner", "ws", "n" + std::to_string(i), "value", value);
    });
  for (auto _ : state) {
    auto rows =
        store.db->read([](db::ReadTx& tx) { return db::working_memory::list_orchestration_memory(tx, "owner"); });
    if (!rows || rows->size() != 128) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListFullOwner)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
