// What the server's acceptance of an outbox row changes locally: a terminal event acknowledges its
// two nodes and records the run as durably finalised on the server in the run ledger; an insight
// event acknowledges the insight; a workspace event marks the workspace synced with the server's
// version and clears the dirty flags the event covered. Other events acknowledge nothing.
#pragma once

#include <optional>

#include "common/json.h"
#include "common/result.h"
#include "db/outbox/outbox.h"
#include "db/tx.h"

namespace cloud_sync {

// Runs inside the transaction that marks the row synced. reply is the server's answer when the
// event's reply is read and was JSON.
Status acknowledge_synced_event(db::Tx& tx, const db::LocalSyncEventRow& row, const std::optional<common::Json>& reply);

// The change a workspace event's key names: what follows the first ":{event type}:{entity id}:" in
// the idempotency key (none when that is missing or nothing follows it). A bootstrap's key ends in
// its snapshot id, and its change is the enabling "workspace.enable_backup:{workspace}:{snapshot}".
std::optional<std::string> workspace_change_id(const db::LocalSyncEventRow& row);

}  // namespace cloud_sync
