// The page's cloud sync and insight commands: "get_cloud_sync_capability",
// "enable_workspace_cloud_backup", "merge_server_workspaces", "hydrate_local_nodes_from_server",
// "enqueue_local_commit_graph_sync", "get_next_local_sync_retry_at", "list_local_insights",
// "list_local_insight_candidates", "upsert_local_insight", "local_first_dismiss_insight" and
// "record_local_insight_feedback", synchronous, and the push "process_local_sync_events",
// asynchronous; all served by the managed store.
#pragma once

#include "ipc/command_registry.h"

namespace cloud_sync {

void register_sync_commands(command_registry::CommandTable& table);

}  // namespace cloud_sync
