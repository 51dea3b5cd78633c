// What the system's process table says about other processes (Linux /proc): each process's state,
// parent, group and session, its working directory and its environment; and the mark that ties a
// child to the application instance that started it and to that instance's data folder.
//
// The instance mark is "{pid}.{start time}.{image}@{data folder}" of the application process, the
// image part a fresh random id of each process image and the data folder part the identity of the
// folder the instance works for (data_folder_identity), added once the set-up has bound it. Agent
// adapters, git children and terminals carry it in QUILLBAY_INSTANCE, so a start-up can tell the
// children a crashed instance of its own data folder left behind (their instance is gone) from
// those of an instance still running beside it, and from those of another data folder's instances;
// and a restart, which replaces the image in the same process (same pid, same start time), from
// those the image before it left. A child's own descendants inherit the mark; a process started
// from one of them keeps it. A mark without a data folder part (a child started before the
// set-up bound the folder, or by an earlier version) names no data folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace process_table {

inline constexpr const char* kInstanceVariable = "QUILLBAY_INSTANCE";
// The run an adapter child works for.
inline constexpr const char* kRunIdVariable = "QUILLBAY_RUN_ID";

struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t start_time = 0;  // clock ticks after boot

  bool zombie() const { return state == 'Z'; }
};

// The entry of one process; none when it is gone or cannot be read.
std::optional<ProcessEntry> read_process(pid_t pid);

// Calls visit with every process that can be read, in no particular order.
void for_each_process(const std::function<void(const ProcessEntry&)>& visit);

// The value of one variable in the process's environment as it started; none when it has no such
// variable or its environment cannot be read (another user's process, a zombie).
std::optional<std::string> environment_value(pid_t pid, std::string_view name);

// The process's working directory as the system resolves it; none when it cannot be read.
std::optional<std::filesystem::path> working_dir(pid_t pid);

// Called by an application front door before it starts any thread or child: a mark and a run id
// inherited from an instance above it (the harness started from an agent's shell) are dropped, so
// its own children carry its own; what an earlier image of this process left running ends
// (end_what_earlier_images_left); and the children the earlier image left unreaped are reaped
// (inherited_children.h).
void start_instance();

// SIGKILL to every process group of this process's session (its own group excepted) holding a live
// process with the mark of an earlier image of this process: what a restart whose shutdown ran past
// its bound left running (that shutdown already asked it to go). Returns the number of groups.
size_t end_what_earlier_images_left();

// Which image of this process a process's mark names: this very image, an earlier image of this
// process (one a restart replaced), or neither (unmarked, another instance's, or a mark this
// process inherited from an instance above it).
enum class ImageMark { none, this_image, earlier_image };
ImageMark image_mark(pid_t pid);

// The process groups of this process's session, other than its own, holding a process that `holds`
// picks (each group once, in order of group id).
std::vector<pid_t> groups_in_own_session(const std::function<bool(const ProcessEntry&)>& holds);

// The identity of a data folder in marks: "{device}:{inode}" of the folder, the same by whatever
// path (a link, a relative one) it is reached, another for a copy; none when it cannot be read.
// Stable while any process it could name runs (a reboot ends them all).
std::optional<std::string> data_folder_identity(const std::filesystem::path& dir);

// Ties this instance's mark to the data folder it works for, from now on; called by the set-up
// once the folder exists, before it starts any child. A folder that cannot be read leaves the mark
// as it was.
void bind_data_folder(const std::filesystem::path& dir);

// The mark of an instance ("{pid}.{start time}.{image}") tied to the data folder of that identity.
std::string mark_with_data_folder(std::string_view instance, std::string_view identity);

// Whether the mark names the data folder of that identity.
bool mark_names_data_folder(std::string_view marker, std::string_view identity);
// Whether the mark names no data folder at all (see above).
bool mark_names_no_data_folder(std::string_view marker);

// Whether path is dir or lies inside it, compared component by component (pass real paths, as a
// working directory read here is).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// Whether some running process (zombies excluded) has its working directory inside dir (dir is made
// real first).
bool any_process_works_in(const std::filesystem::path& dir);

// The mark this process's children carry: the one this process inherited, when it runs below an
// application instance (an adapter, a hook), else its own (with its data folder once bound).
std::string instance_marker();

// Whether the instance a mark names is still running: its process (same pid, same start time),
// and, when that process is this one, this very image (same image part). A mark without an image
// part names a process. The data folder part plays no role here.
bool instance_alive(std::string_view marker);

}  // namespace process_table
