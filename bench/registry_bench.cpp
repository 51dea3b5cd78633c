// Building the command registry as a front door does at start (every subsystem's signatures and
// glue, the commands of subsystems not built yet, the order, and the export of every signature and
// record into a type collection), interleaved with its floor: the same number of vectors, each
// reserved to the same size, and the same number of strings holding the same texts (the signatures'
// names and argument keys, the records' names and field keys). "ratio" is the registry's time over
// the floor's (goal <= 20).
//
// Run with --benchmark_format=json (or --benchmark_out=FILE --benchmark_out_format=json) to keep
// figures that a later run can be compared with.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "ipc/interface_export.h"
#include "compose/command_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the floor builds: per signature its name and argument keys, per record its name and field
// keys, each group in a vector of its own.
struct FloorShape {
  std::vector<std::vector<std::string>> groups;
};

FloorShape floor_shape() {
  auto table = app_setup::build_command_table().value();
  const auto interface = command_registry::export_interface(table);
  FloorShape shape;
  for (const auto& command : interface.commands) {
    std::vector<std::string> texts{std::string(command.name)};
    for (const auto& argument : command.arguments) texts.emplace_back(argument.key);
    shape.groups.push_back(std::move(texts));
  }
  for (const auto& record : interface.types.records()) {
    std::vector<std::string> texts{std::string(record.name)};
    for (const auto& field : record.fields) texts.emplace_back(field.key);
    shape.groups.push_back(std::move(texts));
  }
  return shape;
}

void BM_RegistryBuildOverFloor(benchmark::State& state) {
  const FloorShape shape = floor_shape();
  size_t strings = 0;
  for (const auto& group : shape.groups) strings += group.size();
  Clock::duration registry{}, floor{};
  size_t signatures = 0, records = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto table = app_setup::build_command_table();
    const auto interface = command_registry::export_interface(*table);
    auto t1 = Clock::now();
    std::vector<std::vector<std::string>> built;
    built.reserve(shape.groups.size());
    for (const auto& group : shape.groups) {
      std::vector<std::string>& texts = built.emplace_back();
      texts.reserve(group.size());
      for (const auto& text : group) texts.emplace_back(text.data(), text.size());
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(built);
    benchmark::DoNotOptimize(interface);
    registry += t1 - t0;
    floor += t2 - t1;
    signatures = interface.commands.size();
    records = interface.types.records().size();
  }
  const auto micros = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["registry_us"] = micros(registry);
  state.counters["floor_us"] = micros(floor);
  state.counters["ratio"] = micros(floor) > 0 ? micros(registry) / micros(floor) : 0;
  state.counters["signatures"] = static_cast<double>(signatures);
  state.counters["records"] = static_cast<double>(records);
  state.counters["vectors"] = static_cast<double>(shape.groups.size());
  state.counters["strings"] = static_cast<double>(strings);
}
BENCHMARK(BM_RegistryBuildOverFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
