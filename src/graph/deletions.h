// Deleting a branch of the graph or a whole workspace, and the listings of what is deleted. Rows
// are never removed: each deletion tombstones them (deleted_at the millisecond-shaped text of
// db::chrono_like_now, local_updated_at the same moment in Unix seconds), then queues one outbox
// event ("node.delete", "workspace.delete") and replies with its row: the stored row for a
// workspace with cloud backup, else the "local_only" record standing in for it.
//
// The tombstones and the event are two store writes on purpose: when queueing fails, the
// tombstones stay and the command fails with the outbox's message; repeating the deletion stamps
// the rows again and queues the event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/graph_edits/records.h"
#include "db/outbox/outbox.h"
#include "db/store.h"

namespace graph {

// Tombstones the node and everything below it in the workspace (a placeholder row of role
// 'unknown' when the node has none). Refuses another user's workspace ("Workspace not found for
// active account.") and a node of another workspace ("Node {id} belongs to another workspace."),
// which would otherwise be moved here and leave its own subtree orphaned there; both write nothing.
// Refuses too, writing nothing, a branch holding a node whose run the ledger shows admitted and
// not yet ended: "Node {id} has a running agent; stop it before deleting its branch." (the rule of
// every tombstone, db/graph_edits/graph_edits.h: a run stays stoppable only while its node does,
// and of a deletion and a run's admission the first to commit wins).
Result<db::LocalSyncEventRow> delete_branch(db::Store& store, std::string_view workspace_id,
                                            std::string_view current_user_id, std::string_view root_node_id);

// Tombstones the workspace (a 'sync_pending' placeholder owned by the user when it has no row)
// and its live nodes; nodes deleted earlier keep their times. Refuses another user's workspace,
// and, writing nothing, a workspace holding a live node whose run the ledger shows admitted and not
// yet ended: "Node {id} has a running agent; stop it before deleting its workspace." (as above).
Result<db::LocalSyncEventRow> delete_workspace(db::Store& store, std::string_view workspace_id,
                                               std::string_view current_user_id);

// Every tombstoned node of the workspace (branch roots and their descendants), oldest first.
Result<std::vector<db::LocalDeletedNodeRoot>> list_deleted_node_roots(db::Store& store, std::string_view workspace_id);
// The ids of every user's tombstoned workspaces, oldest first.
Result<std::vector<std::string>> list_deleted_workspace_ids(db::Store& store);

}  // namespace graph
