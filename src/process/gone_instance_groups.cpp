/*
 * Walks the process table for processes that carry a gone instance's mark, and stops the groups
 * they belong to. Both stop functions work in two passes: the walk only collects group ids,
 * filtering by run id or by working directory and then by gone_instance_mark, and the stopping
 * follows once the walk is over. One matching process is enough to choose its whole group.
 */
#include "process/gone_instance_groups.h"

#include <unistd.h>

#include <optional>
#include <set>
#include <system_error>

#include "process/child_groups.h"
#include "process/process_table.h"

namespace gone_instance_groups {

namespace fs = std::filesystem;

namespace {

// Whether a process of group may be looked at: a live process outside this process's own group and
// outside the groups of the system (0 and 1), not yet chosen.
bool candidate(const process_table::ProcessEntry& p, pid_t own_group, const auto& chosen) {
  // Skipping groups already chosen saves reading the environment of their other members. The test
  // works on both the map and the set the callers collect into.
  return !p.zombie() && p.pgrp > 1 && p.pgrp != own_group && !chosen.contains(p.pgrp);
}

}  // namespace

bool left_by_gone_instance(pid_t pid, std::string_view data_folder) {
  return gone_instance_mark(pid, data_folder) == GoneMark::this_folder;
}

GoneMark gone_instance_mark(pid_t pid, std::string_view data_folder) {
  auto marker = process_table::environment_value(pid, process_table::kInstanceVariable);
  if (!marker || marker->empty() || *marker == process_table::instance_marker()) return GoneMark::none;
  const GoneMark mark = process_table::mark_names_data_folder(*marker, data_folder) ? GoneMark::this_folder
                        : process_table::mark_names_no_data_folder(*marker)       ? GoneMark::no_folder
                                                                                   : GoneMark::none;
  // Reached with a mark of this folder or of none; whether its instance still runs is asked last,
  // and a live one keeps its children.
  if (mark == GoneMark::none || process_table::instance_alive(*marker)) return GoneMark::none;
  return mark;
}

std::map<pid_t, std::string> stop_groups_of_runs(const fs::path& data_dir,
                                                 const std::function<bool(std::string_view run_id)>& wanted) {
  const auto data_folder = process_table::data_folder_identity(data_dir);
  if (!data_folder) return {};
  const pid_t own_group = ::getpgrp();
  std::map<pid_t, std::string> chosen;
  process_table::for_each_process([&](const process_table::ProcessEntry& p) {
    if (!candidate(p, own_group, chosen)) return;
    auto run_id = process_table::environment_value(p.pid, process_table::kRunIdVariable);
    // A process that fails here does not rule out its group, as a later member may still match.
    // The first match supplies the run id reported for the group.
    if (!run_id || !wanted(*run_id) || !left_by_gone_instance(p.pid, *data_folder)) return;
    chosen.emplace(p.pgrp, *run_id);
  });
  std::map<pid_t, std::string> stopped;
  for (auto& [group, run_id] : chosen)
    if (child_groups::stop_process_group(group)) stopped.emplace(group, std::move(run_id));
  return stopped;
}

size_t stop_groups_working_in(const fs::path& data_dir, const fs::path& dir) {
  const auto data_folder = process_table::data_folder_identity(data_dir);
  if (!data_folder) return 0;
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest, so a folder already
  // removed can still be compared.
  const fs::path real = fs::weakly_canonical(dir, ec);
  if (ec) return 0;
  const pid_t own_group = ::getpgrp();
  std::set<pid_t> chosen;
  process_table::for_each_process([&](const process_table::ProcessEntry& p) {
    if (!candidate(p, own_group, chosen)) return;
    auto cwd = process_table::working_dir(p.pid);
    if (!cwd || !process_table::path_within(*cwd, real) || !left_by_gone_instance(p.pid, *data_folder)) return;
    chosen.insert(p.pgrp);
  });
  size_t stopped = 0;
  for (pid_t group : chosen)
    if (child_groups::stop_process_group(group)) ++stopped;
  return stopped;
}

}  // namespace gone_instance_groups
