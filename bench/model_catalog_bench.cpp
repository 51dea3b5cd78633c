// Model catalogues.
//
// Query: cached_provider_supports_model on a stored 200-record snapshot against its floor in the
// same run, a raw key-value read plus a JSON parse of the same text (goal: within 1.3x).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "db/settings/settings.h"
#include "db/store.h"
#include "runtime_model_catalog/catalog_snapshots.h"
#include "support/temp_dir.h"

namespace {

namespace rmc = runtime_model_catalog;

struct Fixture {
  Fixture() {
    store = db::Store::open(tmp.path()).value();
    rmc::RuntimeModelCatalogSnapshot snapshot;
    snapshot.provider = "codex";
    snapshot.scope = "supported";
    snapshot.source_version = "codex-cli 0.144.1";
    snapshot.checked_at = store->clock().now_unix_millis();
    for (int i = 0; i < 200; ++i) {
      rmc::RuntimeModelCatalogRecord r;
      r.provider = "codex";
      r.canonical_model_id = "model-" + std::to_string(i);
      r.cli_model_id = r.canonical_model_id;
      r.name = "Model " + std::to_string(i);
      r.description = "A model of the benchmark's catalogue with a description of ordinary length.";
      r.supported_reasoning_efforts = {"low", "medium", "high"};
      r.input_modalities = {"text", "image"};
      r.checked_at = snapshot.checked_at;
      snapshot.models.push_back(r);
    }
    if (auto saved = rmc::save_snapshot(*store, rmc::supported_key("codex"), snapshot); !saved)
      throw std::runtime_error(saved.error());
  }
  test_support::TempDir tmp;
  std::shared_ptr<db::Store> store;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CachedProviderSupportsModel(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto supported = rmc::cached_provider_supports_model(*f.store, "codex", "model-199");
    if (!supported || *supported != true) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(supported);
  }
}
BENCHMARK(BM_CachedProviderSupportsModel)->Unit(benchmark::kMicrosecond);

void BM_RawReadAndParse(benchmark::State& state) {
  auto& f = fixture();
  const std::string key = rmc::supported_key("codex");
  for (auto _ : state) {
    auto text = f.store->read([&](db::ReadTx& tx) { return db::settings::local_app_kv_get(tx, key); });
    if (!text || !*text) state.SkipWithError("raw read failed");
    auto parsed = common::parse_json(**text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_RawReadAndParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
