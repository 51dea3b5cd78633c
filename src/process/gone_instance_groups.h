// Finding and stopping the process groups an application instance that is gone left running, by
// the marks its children carry (process_table.h): QUILLBAY_INSTANCE names the instance and its data
// folder, and QUILLBAY_RUN_ID the run, review or session a child works for. A process counts as
// left by a gone instance of a data folder when its mark names that folder, is not this instance's
// own, and names a process that no longer runs; unmarked processes (the user's own, another
// program's) and those of another data folder's instances are never taken. These stops serve
// start-up repairs, which only the holder of the data folder's lock runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace gone_instance_groups {

// Whether the process carries the mark of a gone instance of the data folder with that identity
// (process_table::data_folder_identity; see above).
bool left_by_gone_instance(pid_t pid, std::string_view data_folder);

// What a process's mark says of it, for a data folder's start-up repairs.
enum class GoneMark {
  none,         // unmarked, this instance's own, a live instance's, or another data folder's
  this_folder,  // left by a gone instance of that data folder (left_by_gone_instance)
  no_folder,    // left by a gone instance whose mark names no data folder: an earlier version's
                // child (or one started before its set-up bound the folder), which may have worked
                // for any data folder, so only what else is known of it can tie it to this one
};
GoneMark gone_instance_mark(pid_t pid, std::string_view data_folder);

// Stops (TERM, grace, KILL) every process group, this process's own excepted, one of whose
// processes was left by a gone instance of data_dir with a run id (QUILLBAY_RUN_ID) that wanted
// answers true for, wherever it works. Returns the groups stopped, each with the run id that named
// it; none when data_dir cannot be read.
std::map<pid_t, std::string> stop_groups_of_runs(const std::filesystem::path& data_dir,
                                                 const std::function<bool(std::string_view run_id)>& wanted);

// Stops every process group, this process's own excepted, one of whose processes was left by a
// gone instance of data_dir and works inside dir (dir made real first; compared as
// process_table::path_within does). Returns the number of groups stopped.
size_t stop_groups_working_in(const std::filesystem::path& data_dir, const std::filesystem::path& dir);

}  // namespace gone_instance_groups
