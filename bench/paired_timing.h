// Two sides of a comparison timed in one benchmark loop: each round runs both, and which goes
// first swaps every round, so the machine's noise and warm-up fall on both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench_pair {

struct PairedMillis {
  double path = 0;   // mean per round
  double floor = 0;  // mean per round
};

// Runs path() and floor() once a round for as long as state asks; each returns false on failure,
// which ends the benchmark with `failure`.
template <class Path, class Floor>
PairedMillis time_interleaved(benchmark::State& state, Path&& path, Floor&& floor, const char* failure) {
  using Clock = std::chrono::steady_clock;
  Clock::duration path_time{}, floor_time{};
  auto timed = [](auto& fn, Clock::duration& into) {
    const auto start = Clock::now();
    const bool ok = fn();
    into += Clock::now() - start;
    return ok;
  };
  int64_t rounds = 0;
  for (auto _ : state) {
    const bool ok = rounds++ % 2 ? timed(path, path_time) && timed(floor, floor_time)
                                 : timed(floor, floor_time) && timed(path, path_time);
    if (!ok) {
      state.SkipWithError(failure);
      break;
    }
  }
  auto mean = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / double(rounds); };
  return {mean(path_time), mean(floor_time)};
}

}  // namespace bench_pair
