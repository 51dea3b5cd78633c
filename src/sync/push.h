// The push: the due outbox rows of the signed-in user and cloud account go to the cloud server one
// after the other, and each is settled: synced (with its acknowledgement in the local tables, in one
// savepoint), retried after a growing pause, or given up. Nothing pushes on its own; the page asks.
//
// No store transaction is held across a request. Each answer is settled, in a transaction of its
// own, as soon as it arrives and before the next request goes out. Rows are claimed under one token
// per push and settled only while still claimed by it; rows the push did not settle (their marks
// failed) are pending again when it answers, and a row an enqueue revived while its request was out
// stays pending with its new payload. A push that the process's end interrupts leaves its rows in
// flight; the next opening of the store returns them to pending (the server answers a repeat
// idempotently).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/async_runtime.h"
#include "common/result.h"
#include "db/store.h"
#include "sync/cloud_requests.h"

namespace cloud_sync {

inline constexpr std::string_view kPushNeedsUser = "Cannot process local sync events without a current user id.";
inline constexpr std::string_view kPushNeedsAccount =
    "Cannot process local sync events without an active cloud account id.";

struct PushRequest {
  std::string auth_token;  // sent as it is
  std::string current_user_id;
  std::string cloud_account_id;
  std::optional<std::string> workspace_id;  // only this workspace's rows (compared as given)
  bool bootstrap_only = false;              // only "workspace.bootstrap" rows, their back-off ignored
  std::optional<int64_t> limit;             // 25 when absent, else clamped to 1..100
};

// One push. Checks the user, then the account (both trimmed, not blank), then the server address;
// gates and claims the due rows in one transaction ("[LOCAL_SYNC] ... status=deferred_for_parent
// parent_id={}" for a terminal event held behind its parent's); sends the batch on the runtime's
// blocking pool, logging each outcome ("[LOCAL_SYNC] event={} entity_type={} entity_id={}
// status=synced", or "status=retry err={}" / "status=dead err={}"). Answers the number of rows
// marked synced, or the message of the first row that will be retried (the other rows settled all
// the same); permanent failures never fail the call.
// The push's HTTP client comes from clients and goes back to it.
Result<uint64_t> process_local_sync_events(app::AsyncRuntime& runtime, db::Store& store, CloudClientPool& clients,
                                           const PushRequest& request);

// When the next push has something to do: the earliest next attempt of the user's pushable rows
// (ids used as given), none when there is none.
Result<std::optional<int64_t>> get_next_local_sync_retry_at(db::Store& store, std::string_view current_user_id,
                                                            std::string_view cloud_account_id);

}  // namespace cloud_sync
