// CPU and memory of every run that has a live adapter child: the child and all its descendants
// are found in the process table (procfs), sampled at each call, and added up per run. A process
// counts once, for its nearest ancestor (itself included) that is a run's child.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/agent_state.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace agents {

struct AgentResourceUsage {
  std::string assistant_node_id;
  uint32_t root_pid = 0;
  uint32_t process_count = 0;
  float cpu_percent = 0;
  uint64_t memory_bytes = 0;
  int64_t sampled_at = 0;  // whole seconds since the Unix epoch
};
constexpr auto describe(json_read::Tag<AgentResourceUsage>) {
  using json_fields::field;
  using R = AgentResourceUsage;
  return json_fields::record<R>({.name = "AgentResourceUsage", .module_path = "agents"},
                                field<"assistant_node_id">(&R::assistant_node_id), field<"root_pid">(&R::root_pid),
                                field<"process_count">(&R::process_count), field<"cpu_percent">(&R::cpu_percent),
                                field<"memory_bytes">(&R::memory_bytes), field<"sampled_at">(&R::sampled_at));
}
using json_fields::writer::to_json;

// Sorted by node id (bytes). No runs: an empty list, and the process table is not read.
Result<std::vector<AgentResourceUsage>> list_agent_resource_usage(AgentState& state, int64_t now_unix_millis);

// Adds each process to the run whose root is its nearest ancestor; a cycle in the parent chain
// ends the walk. roots: root pid -> node id.
std::vector<AgentResourceUsage> sum_process_trees(const std::unordered_map<uint32_t, ProcessSample>& processes,
                                                  const std::unordered_map<std::string, uint32_t>& sessions,
                                                  int64_t sampled_at);

// Reads every process of /proc: parent, resident memory, CPU since the previous sample (per cent of
// one core). previous supplies the earlier CPU times; it is replaced by this sample.
std::unordered_map<uint32_t, ProcessSample> sample_process_table(ProcessTable& previous, int64_t now_unix_millis);

}  // namespace agents
