// Terminal worktrees an application instance left behind when it ended without its shutdown (a
// crash, kill -9): its shells' worktrees stay registered with git, and would stay until a later
// shell at the same commit ended. The next instance that holds the data folder reclaims them at
// start-up.
#pragma once

#include <cstdint>
#include <filesystem>

namespace terminal {

// Looks at every <managed worktree base>/<repository key>/terminals/<commit> folder: stops the
// process groups a gone instance of data_dir left working inside it
// (process/gone_instance_groups.h), then,
// when no process works there any more, hands it to git_workspace::cleanup_terminal_worktree with
// the repository its git folder belongs to. That clean-up keeps a worktree with uncommitted
// changes and refuses anything that is not the managed, registered worktree of that commit.
// Returns the number of worktrees removed; every failure is logged as
// "[TERMINAL_WORKTREE] event=startup_reclaim.skipped path={} err={}" and the next folder is taken.
uint64_t reclaim_terminal_worktrees(const std::filesystem::path& data_dir);

}  // namespace terminal
