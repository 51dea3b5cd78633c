/*
 * Builds one line of text about an agent worktree event, probing the path on disk as it does so,
 * and passes it to the logging backend.
 */
#include "git/git_log.h"

#include <sys/stat.h>

#include <string>

#include "log/logging.h"
#include "git/repo_identity.h"

namespace git_workspace {

void write_log_line(std::string_view line) { logging::backend_log(line); }

void log_agent_worktree_lifecycle(std::string_view event, std::string_view repo_path, std::string_view node_id,
                                  const std::filesystem::path& path, std::string_view detail) {
  struct stat info;
  // Any stat failure gives false, so a dangling link or an unsearchable parent directory reads
  // like a missing path.
  bool exists = ::stat(path.c_str(), &info) == 0;
  std::string line = "[AGENT_WORKTREE] event=" + std::string(event) + " node_id=" + std::string(node_id) +
                     " path=" + path_text(path) + " exists=" + (exists ? "true" : "false") +
                     " repo=" + std::string(repo_path) + " detail=" + std::string(detail);
  write_log_line(line);
}

}  // namespace git_workspace
