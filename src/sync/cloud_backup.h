// Whether cloud sync is available, and switching a workspace's cloud backup on: the workspace is
// bound to a cloud account and, in the same transaction, one "workspace.bootstrap" outbox event
// carries a snapshot of everything the workspace holds (its earlier changes queued no events while
// its backup was off).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "db/store.h"
#include "db/workspaces/records.h"
#include "sync/records.h"

namespace cloud_sync {

inline constexpr std::string_view kBackupNeedsAccount = "Cannot enable backup without an active cloud account.";
inline constexpr std::string_view kWorkspaceNotFoundForLocalIdentity = "Workspace not found for local identity.";

// Available exactly when config::validated_server_base_url gives an address; never fails.
CloudSyncCapability get_cloud_sync_capability();

// Binds the workspace of user_id to cloud_account_id (kept as given) and queues its bootstrap
// event, keyed by a fresh snapshot id, in one transaction; answers the workspace row after it.
// Enabling again for the same account answers the row unchanged and queues nothing; another
// account rebinds it with a new snapshot. Fails first with the server address's unavailability
// text, then kBackupNeedsAccount for a blank account, kWorkspaceNotFoundForLocalIdentity for a
// workspace that is missing, of another user or of nobody, or tombstoned; a store failure writes
// nothing.
Result<db::LocalWorkspaceRow> enable_workspace_cloud_backup(db::Store& store, std::string_view workspace_id,
                                                            std::string_view current_user_id,
                                                            std::string_view cloud_account_id);

// The snapshot of a workspace: {"schemaVersion": 1, "snapshotId", "capturedAt", "workspace",
// "threads", "nodePairs" (finished assistant nodes with the user message they answer and their
// "finalize" record), "insights" (active payloads), "commitGraph": {"commits", "observations"}};
// keys sorted at every depth. Stored payloads that are not JSON leave their pair or insight out.
Result<common::Json> build_workspace_cloud_bootstrap_payload_locked(db::ReadTx& tx,
                                                                   const db::LocalWorkspaceRow& workspace,
                                                                   std::string_view snapshot_id,
                                                                   int64_t captured_at);

}  // namespace cloud_sync
