/*
 * Combines a process-wide count of closures with a per-thread depth: check_open fails only when
 * closures exist and the calling thread's depth is zero.
 */
#include "process/stop_gate.h"

#include <atomic>

namespace stop_gate {

namespace {

std::atomic<int> closures{0};
// A depth, not a flag: when nested holders end, the outer one still passes.
thread_local int own_work_depth = 0;

}  // namespace

Closure::Closure() { closures.fetch_add(1); }
Closure::~Closure() { closures.fetch_sub(1); }

StopsOwnWork::StopsOwnWork() { ++own_work_depth; }
StopsOwnWork::~StopsOwnWork() { --own_work_depth; }

bool stop_begun() { return closures.load() > 0; }

Status check_open() {
  if (stop_begun() && own_work_depth == 0) return ended_by_the_stop();
  return {};
}

std::unexpected<std::string> ended_by_the_stop() { return fail(std::string(kEndedByTheStop)); }

bool ended_by_stop(std::string_view error) { return error.find(kEndedByTheStop) != std::string_view::npos; }

}  // namespace stop_gate
