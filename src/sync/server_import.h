// Folding what the page fetched from the cloud server into the local tables: the account's
// workspaces and one workspace's messages, each handed over as one JSON text per object. Local
// work the server has not seen is never overwritten, and nothing imported queues an outbox event
// (it is on the server already). Also the outbox event that carries the page's commit-graph
// snapshot of a workspace to the cloud.
//
// Each command is one store transaction: a failure leaves nothing of the call behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/outbox/outbox.h"
#include "db/store.h"
#include "db/workspaces/records.h"

namespace cloud_sync {

// Re-homes the account's rows onto the user first (db::workspaces::repair_legacy_cloud_owned_local_rows),
// then folds each server workspace in with db::workspaces::merge_server_workspace: "name" (else
// "Untitled workspace"), "updatedAt" (else "updated_at"; else the merge's time text) as the server
// version, "base_commit_sha" (else "baseCommitSha") for a new row. A text that is not JSON or has no
// string "id" is skipped. Answers the user's workspace listing for the account.
Result<std::vector<db::LocalWorkspaceRow>> merge_server_workspaces(db::Store& store, std::string_view current_user_id,
                                                                   std::string_view cloud_account_id,
                                                                   const std::vector<std::string>& payloads);

// Adds the server's messages of a workspace that are missing here and answers how many it added.
// Skipped: texts without a string "id" (texts that are not JSON among them), messages whose string
// "workspaceId" names another workspace, nodes with an outbox event not yet accepted by the server
// or refused by it, and nodes whose run waits for the user. A missing timeline is rebuilt from the
// node's stored data or journal before the insert.
Result<uint64_t> hydrate_local_nodes_from_server(db::Store& store, std::string_view workspace_id,
                                                 const std::vector<std::string>& payloads);

// Queues "commit_graph.git_sync_ingest" for the workspace with the payload text as given; the local-
// only record for a workspace without cloud backup.
Result<db::LocalSyncEventRow> enqueue_local_commit_graph_sync(db::Store& store, std::string_view workspace_id,
                                                              std::string_view current_user_id,
                                                              std::string_view payload_json,
                                                              const std::optional<std::string>& mutation_id);

}  // namespace cloud_sync
