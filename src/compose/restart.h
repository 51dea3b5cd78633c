// Restarting the application in place. A front door restarts as it quits, with its whole orderly
// shutdown (runs and their process groups stopped, terminals closed, the store closed), and only
// then replaces its process image with a fresh start of the same executable: the new image finds
// the data folder as a clean exit leaves it, takes its lock and serves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace app_setup {

// The executable a restart starts: the running one.
inline constexpr const char* kOwnExecutable = "/proc/self/exe";

// Input that the old image had read but not used goes on to the new image in a memory file, which
// the new image reads before its standard input. The variable names its descriptor.
inline constexpr std::string_view kCarriedInputVariable = "QUILLBAY_CARRIED_INPUT_FD";

// A memory file holding bytes, positioned at its start, to hand to the new image; close-on-exec
// until replace_process_image hands it over. Fails with "Cannot carry input over the restart: {os
// error}".
Result<common::UniqueFd> carry_input(std::string_view bytes);

// In a new image, before any thread or child starts: the descriptor of the input its predecessor
// carried over, made close-on-exec, with kCarriedInputVariable removed from the environment so that
// no child sees either. None when the variable is absent or does not name a regular file above
// standard error.
common::UniqueFd take_carried_input();

// Replaces the process image with executable started with args (args[0] first). Nothing of this
// image reaches the new one but standard input, output and error and, when one is given, the
// carried input (carry_input; kCarriedInputVariable names it in the new image's environment): every
// other descriptor (the data folder's lock, the store's files, sockets, pipes to children) is
// marked close-on-exec first, and the signal mask is cleared but for the termination signals,
// which the new image finds blocked until it watches them (termination_signals.h). Returns only
// when the image could not be replaced: "Restart failed: {os error}".
Status replace_process_image(const std::string& executable, const std::vector<std::string>& args,
                             int carried_input = -1);

// How a front door ends a restart, once its shutdown is done or has run past its bound (any thread,
// other threads may still run): a termination request noted at any time since the front door began
// watching (taken or not, hand_over) ends the process instead, and this returns 128 + the signal;
// otherwise the running executable starts again with args (and the carried input, when one is
// given), a request that comes from the last look on, on any thread, waiting for the new image.
// When the image could not be replaced, writes "Restart failed: {os error}" to standard error and
// returns 1, or 128 + the signal when a request came for the new image meanwhile.
int restart_unless_signalled(const std::vector<std::string>& args, int carried_input = -1);

}  // namespace app_setup
