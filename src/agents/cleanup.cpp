#include "agents/cleanup.h"

#include "log/logging.h"

namespace agents {

void cleanup_worktree_after_finalize(const app::AppHandle&, std::string_view assistant_node_id,
                                     const std::optional<std::string>& repo_path, std::string_view detail) {
  if (!repo_path) return;
  logging::backend_log("[AGENT_WORKTREE] event=native_cleanup.request node_id=" + std::string(assistant_node_id) +
                       " repo=" + *repo_path + " detail=" + std::string(detail));
}

}  // namespace agents
