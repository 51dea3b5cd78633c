// Model catalogues.
//
// Query: cached_provider_supports_model on a stored 200-record snapshot against its floor in the
// same run, a raw key-value read plus a JSON parse of the same text (goal: within 1.3x).
//
// Refresh: ten concurrent refreshes of all three providers with stand-in listing children that take
// one second, against one refresh alone in the same run (goal: exactly three children, wall time
// within 1.2x).
//
// Memory: the background refresh of three catalogues whose OpenCode line is about 3.4 MB, as the
// background thread runs it (refresh, then the change event): the resident memory it leaves behind
// (goal: what it took is returned, within a few MiB) and the size of the event's payload, for a
// first refresh (every model new) and for the next one (nothing changed; goal: a few hundred bytes),
// beside the same refreshes told the page as before (the whole cache, nothing handed back).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/settings/settings.h"
#include "db/store.h"
#include "runtime_model_catalog/background_refresh.h"
#include "db/model_catalogs/catalog_snapshots.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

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

// An application whose listing children are shell scripts: each notes its start in a file, sleeps a
// second and prints one model.
struct RefreshFixture {
  RefreshFixture() : app(test_support::make_test_app(tmp.path())) {
    app.manage(db::Store::open(app.dirs().data_dir).value());
    const std::string log = children_log().string();
    app.manage(std::make_shared<rmc::CatalogListingOverride>(rmc::CatalogListingOverride{
        [log](const app::AppHandle&, std::string_view provider) -> Result<rmc::ListingChild> {
          const std::string p(provider);
          rmc::ListingChild child;
          child.command = child_process::Command("/bin/sh");
          child.command.args({"-c", "echo " + p + " >> '" + log + "'; sleep 1; printf '%s\\n' '{\"type\":\"model_catalog\",\"provider\":\"" +
                                        p + "\",\"models\":[{\"provider\":\"" + p +
                                        "\",\"canonicalModelId\":\"m\",\"cliModelId\":\"m\",\"name\":\"M\",\"checkedAt\":1}]}'"});
          return child;
        }}));
    // The first child of the process also pays for the login-shell PATH probe: not timed.
    rmc::refresh_supported_catalogs_blocking(app, app.try_state<db::Store>());
  }
  std::filesystem::path children_log() const { return tmp.path() / "children"; }
  size_t children_started() const {
    std::ifstream in(children_log());
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  test_support::TempDir tmp;
  app::AppHandle app;
};

void BM_RefreshAllProviders(benchmark::State& state) {
  RefreshFixture f;
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::filesystem::remove(f.children_log());
    std::vector<std::thread> threads;
    std::vector<size_t> failures(callers);
    for (int i = 0; i < callers; ++i)
      threads.emplace_back([&, i] {
        failures[i] = rmc::refresh_supported_catalogs_blocking(f.app, f.app.try_state<db::Store>()).failures.size();
      });
    for (auto& t : threads) t.join();
    for (size_t n : failures)
      if (n != 0) state.SkipWithError("a refresh failed");
    if (f.children_started() != 3) state.SkipWithError("not exactly one child per provider");
  }
  state.counters["children"] = static_cast<double>(f.children_started());
}
BENCHMARK(BM_RefreshAllProviders)->Arg(1)->Arg(10)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A field of /proc/self/status in KiB ("VmRSS").
int64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// The provider's catalogue line with n models of ordinary size, in a file its child prints.
std::filesystem::path catalogue_file(const std::filesystem::path& dir, const std::string& provider, int n) {
  std::string line = R"({"type":"model_catalog","provider":")" + provider + R"(","checkedAt":1700000000000,"models":[)";
  for (int i = 0; i < n; ++i) {
    const std::string id = "vendor-" + std::to_string(i % 40) + "/model-" + std::to_string(i);
    line += std::string(i ? "," : "") + R"({"provider":")" + provider + R"(","canonicalModelId":")" + id +
            R"(","cliModelId":")" + id + R"(","name":"Model )" + std::to_string(i) +
            R"(","description":"A model of the benchmark's catalogue with a description of ordinary length, )"
            R"(long enough to stand for the real ones.","supportedReasoningEfforts":["low","medium","high"],)"
            R"("inputModalities":["text","image"],"outputModalities":["text"],"checkedAt":1700000000000,)"
            R"("upstreamProviderId":"vendor-)" + std::to_string(i % 40) + R"(","providerName":"Vendor",)"
            R"("contextWindow":200000,"maxOutputTokens":32000,"releaseDate":"2025-01-01"})";
  }
  line += "]}\n";
  const auto path = dir / (provider + ".line");
  std::ofstream(path) << line;
  return path;
}

void BM_BackgroundRefreshMemory(benchmark::State& state) {
  test_support::TempDir tmp;
  std::atomic<size_t> event_bytes = 0;
  app::AppOptions options;
  options.dirs = platform::app_dirs_under(tmp.path());
  options.event_sink = [&](std::string_view, const common::Json& payload) { event_bytes = payload.dump().size(); };
  app::AppHandle app(std::move(options));
  app.manage(db::Store::open(app.dirs().data_dir).value());
  std::map<std::string, std::filesystem::path> files;
  for (const auto& [provider, n] : std::vector<std::pair<std::string, int>>{{"codex", 40}, {"claude", 20}, {"opencode", 5200}})
    files[provider] = catalogue_file(tmp.path(), provider, n);
  const rmc::ListingSource source = [&files](const app::AppHandle&, std::string_view provider) -> Result<rmc::ListingChild> {
    rmc::ListingChild child;
    child.command = child_process::Command("/bin/cat");
    child.command.arg(files.at(std::string(provider)).string());
    return child;
  };
  auto refresh = [&] {
    {
      const auto result = rmc::refresh_supported_catalogs_blocking(app, app.try_state<db::Store>(), source);
      if (!result.failures.empty()) throw std::runtime_error(result.failures.front().message);
      rmc::emit_catalog_changed(app, result.cache);
    }
    // As the refresh runs now, the memory its lists held goes back to the system once they are
    // dropped; as it ran before, nothing was handed back.
    if (state.range(0) != 0) rmc::release_freed_memory();
  };
  const int64_t idle = status_kib("VmRSS");
  double first_mib = 0, second_mib = 0, first_event = 0, second_event = 0;
  for (auto _ : state) {
    refresh();
    first_mib = double(status_kib("VmRSS") - idle) / 1024;
    first_event = double(event_bytes);
    refresh();
    second_mib = double(status_kib("VmRSS") - idle) / 1024;
    second_event = double(event_bytes);
  }
  state.counters["opencode_line_mib"] = double(std::filesystem::file_size(files["opencode"])) / (1 << 20);
  state.counters["after_first_above_idle_mib"] = first_mib;
  state.counters["after_second_above_idle_mib"] = second_mib;
  state.counters["first_event_bytes"] = first_event;
  state.counters["second_event_bytes"] = second_event;
}
// range(0) 1: the memory handed back after each refresh; 0: nothing handed back. Run each in a process of its own
// (--benchmark_filter=BM_BackgroundRefreshMemory/0 and /1): memory kept by one would count for the other.
BENCHMARK(BM_BackgroundRefreshMemory)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
