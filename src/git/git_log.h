// The git workspace's log lines: each goes to "backend.log" (a failure there is ignored, as is a
// log directory not yet set up) and then, with a line end, to standard error.
#pragma once

#include <filesystem>
#include <string_view>

namespace git_workspace {

void write_log_line(std::string_view line);

// "[AGENT_WORKTREE] event={} node_id={} path={} exists={} repo={} detail={}", values unquoted;
// exists is "true" when the path's metadata can be read (links followed).
void log_agent_worktree_lifecycle(std::string_view event, std::string_view repo_path, std::string_view node_id,
                                  const std::filesystem::path& path, std::string_view detail);

}  // namespace git_workspace
