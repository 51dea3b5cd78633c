// Command dispatch: "greet" end to end through the registry (argument text parsed as the front
// doors do, lookup, glue, reply), and the name lookup over every registered name plus misses,
// with the heap allocations per lookup counted (the lookup must allocate nothing).
//
// Run with --benchmark_format=json (or --benchmark_out=FILE --benchmark_out_format=json) to keep
// figures that a later run can be compared with.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ipc/command_registry.h"
#include "compose/command_table.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Counts every allocation of the program; these replace the global allocation functions, so
// malloc/free are their matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

struct Fixture {
  test_support::TempDir dir;
  app::AppHandle app = [this] {
    return test_support::make_test_app(dir.path(), 2);
  }();
  command_registry::CommandTable table = app_setup::build_command_table().value();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GreetEndToEnd(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto payload = command_registry::Payload::parse(R"({"name":"Quillbay"})");
    auto reply = command_registry::invoke_and_wait(f.table, f.app, "greet", std::move(*payload));
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GreetEndToEnd)->Unit(benchmark::kMicrosecond);

// Every registered name, each name with its last byte changed, in other case and with a trailing
// blank, and names of lengths that no command has.
std::vector<std::string> lookup_names(const command_registry::CommandTable& table) {
  std::vector<std::string> names;
  for (const auto& command : table.commands()) {
    names.push_back(command.name);
    std::string changed = command.name;
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    names.push_back(changed);
    std::string upper = command.name;
    upper.front() = static_cast<char>(upper.front() - 'a' + 'A');
    names.push_back(upper);
    names.push_back(command.name + " ");
  }
  for (std::string miss : {std::string(), std::string("gree"), std::string("ensure_auth_callback_server_started_"), std::string(80, 'a')})
    names.push_back(miss);
  return names;
}

void BM_LookupEveryNameAndMisses(benchmark::State& state) {
  auto& f = fixture();
  const std::vector<std::string> owned = lookup_names(f.table);
  const std::vector<std::string_view> names(owned.begin(), owned.end());
  uint64_t allocations_before = g_allocations.load();
  size_t found = 0;
  for (auto _ : state) {
    for (std::string_view name : names) {
      const command_registry::Command* command = f.table.find(name);
      found += command != nullptr;
      benchmark::DoNotOptimize(command);
    }
  }
  uint64_t allocations = g_allocations.load() - allocations_before;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
  state.counters["names"] = static_cast<double>(names.size());
  state.counters["found_per_pass"] =
      state.iterations() ? static_cast<double>(found) / static_cast<double>(state.iterations()) : 0;
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_LookupEveryNameAndMisses);

}  // namespace

BENCHMARK_MAIN();
