// The machine's load as benchmarks report it beside their figures.
#pragma once

#include <fstream>

namespace bench_machine {

// The 1-minute load average; -1 when it cannot be read.
inline double load_average() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace bench_machine
