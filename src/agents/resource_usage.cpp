/*
 * Samples the process table and charges each process to the run whose root it descends from. The
 * session pids are fetched first; then the sampler's lock is held to the end of the call, because
 * the previous table is both read and replaced. CPU use is a difference between two samples, so a
 * process seen for the first time gets no percentage yet.
 */
#include "agents/resource_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "common/saturating.h"

namespace agents {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// /proc/<pid>/stat: the command name may hold spaces and parentheses, so fields are counted after
// its last ')'. Field 4 is the parent, 14 and 15 the user and system ticks.
bool parse_stat(const std::string& stat, uint32_t& parent, uint64_t& ticks) {
  // Searching from the end copes with a name such as "a) b": in "7 (a) b) S 1 ..." the rest starts
  // at " S 1".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long long ppid = 0;
  fields >> state >> ppid;
  std::string skip;
  // State was field 3 and the parent field 4, so dropping fields 5 to 13 leaves the stream at 14.
  // One check afterwards is enough, since a failed read makes the later ones fail too.
  for (int i = 5; i <= 13; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  if (!fields) return false;
  parent = ppid > 0 ? static_cast<uint32_t>(ppid) : 0;
  ticks = utime + stime;
  return true;
}

}  // namespace

std::unordered_map<uint32_t, ProcessSample> sample_process_table(ProcessTable& previous, int64_t now_unix_millis) {
  // sysconf answers -1 on failure; the lower bound of 1 keeps the later division from using zero
  // or a negative number.
  static const long ticks_per_second = std::max(1L, ::sysconf(_SC_CLK_TCK));
  static const long page_size = std::max(1L, ::sysconf(_SC_PAGESIZE));
  std::unordered_map<uint32_t, ProcessSample> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  // Zero on the first sample and negative when the clock was set back; both skip the percentage
  // below.
  const double elapsed_seconds =
      previous.sampled_at_unix_millis > 0 ? double(now_unix_millis - previous.sampled_at_unix_millis) / 1000.0 : 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Names such as "self" or "meminfo" leave unread characters and are passed over.
    if (*end != '\0' || pid == 0 || pid > std::numeric_limits<uint32_t>::max()) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    auto stat = read_small_file(base + "/stat");
    if (!stat) continue;  // ended meanwhile
    ProcessSample sample;
    if (!parse_stat(*stat, sample.parent_pid, sample.cpu_ticks)) continue;
    if (auto statm = read_small_file(base + "/statm")) {
      std::istringstream fields(*statm);
      unsigned long long size = 0, resident = 0;
      // The second field of statm is resident pages: 2500 pages of 4096 bytes give 10,240,000
      // bytes.
      if (fields >> size >> resident) sample.memory_bytes = resident * static_cast<uint64_t>(page_size);
    }
    // A tick count below the earlier one means the pid now belongs to another process, and the
    // unsigned subtraction would wrap. With 100 ticks a second, 150 more ticks over 2 seconds make
    // 75 per cent.
    if (elapsed_seconds > 0)
      if (auto before = previous.processes.find(static_cast<uint32_t>(pid)); before != previous.processes.end() &&
                                                                           sample.cpu_ticks >= before->second.cpu_ticks)
        sample.cpu_percent =
            double(sample.cpu_ticks - before->second.cpu_ticks) / double(ticks_per_second) / elapsed_seconds * 100.0;
    out.emplace(static_cast<uint32_t>(pid), sample);
  }
  ::closedir(proc);
  previous.processes = out;
  previous.sampled_at_unix_millis = now_unix_millis;
  return out;
}

std::vector<AgentResourceUsage> sum_process_trees(const std::unordered_map<uint32_t, ProcessSample>& processes,
                                                  const std::unordered_map<std::string, uint32_t>& sessions,
                                                  int64_t sampled_at) {
  std::unordered_map<uint32_t, size_t> root_index;
  std::vector<AgentResourceUsage> runs;
  // Every session gets an entry, so a run whose child has already gone is listed with zeros.
  for (const auto& [node, pid] : sessions) {
    root_index[pid] = runs.size();
    runs.push_back({node, pid, 0, 0, 0, sampled_at});
  }
  for (const auto& [pid, sample] : processes) {
    std::unordered_set<uint32_t> visited;
    uint32_t at = pid;
    // Climbs from the process towards its ancestors. With root 100 and the chain 300, 200, 100,
    // process 300 is charged at the third step. The insert fails on a pid already seen, which ends
    // a cycle.
    while (visited.insert(at).second) {
      if (auto root = root_index.find(at); root != root_index.end()) {
        AgentResourceUsage& run = runs[root->second];
        run.process_count = common::saturating_add<uint32_t>(run.process_count, 1);
        run.cpu_percent += static_cast<float>(sample.cpu_percent);
        run.memory_bytes = common::saturating_add<uint64_t>(run.memory_bytes, sample.memory_bytes);
        break;
      }
      auto known = processes.find(at);
      if (known == processes.end() || known->second.parent_pid == 0) break;
      at = known->second.parent_pid;
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const auto& a, const auto& b) { return a.assistant_node_id < b.assistant_node_id; });
  return runs;
}

Result<std::vector<AgentResourceUsage>> list_agent_resource_usage(AgentState& state, int64_t now_unix_millis) {
  const std::unordered_map<std::string, uint32_t> sessions = TRY(state.session_pids());
  // Returning here leaves the previous sample in place, so the next percentage is an average over
  // the longer gap.
  if (sessions.empty()) return std::vector<AgentResourceUsage>();
  auto table = TRY(state.process_sampler.lock());
  auto processes = sample_process_table(*table, now_unix_millis);
  return sum_process_trees(processes, sessions, std::max<int64_t>(now_unix_millis, 0) / 1000);
}

}  // namespace agents
