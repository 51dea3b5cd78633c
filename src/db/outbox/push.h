// The outbox as the push works through it: which rows are due, holding a node's terminal event
// behind its parent's, claiming rows, settling them, and when the next retry is due.
//
// A claimed row carries the claim's token; it is settled (synced, retried, given up) or returned to
// pending only while it is still "in_flight" under that token, so a row that an enqueue revived (new
// payload, back to pending) during its request is left for the next push instead of being marked
// with the outcome of a payload it never sent.
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/outbox/outbox.h"
#include "db/tx.h"

namespace db::outbox {

// Pushes take at most this many rows; 25 unless asked otherwise.
inline constexpr int64_t kDefaultPushLimit = 25;
inline constexpr int64_t kMaxPushLimit = 100;

// The pending rows of the user and account that are due now, in push order (created_at; then
// workspace create and bootstrap, thread creation, other events, thread deletion; then updated_at),
// at most limit. A row is due when its workspace is backed up to that account, when no bootstrap of
// its workspace is pending or in flight (unless it is that bootstrap), and when its next attempt is
// not later than now (a push of the bootstrap event type ignores that). A row without a workspace is
// never due.
Result<std::vector<LocalSyncEventRow>> list_due_local_sync_events(ReadTx& tx, std::string_view user_id,
                                                                  std::string_view cloud_account_id,
                                                                  const std::optional<std::string>& workspace_id,
                                                                  const std::optional<std::string>& event_type,
                                                                  int64_t limit);

// A node's "node.update_terminal" row waits while its parent node's terminal event (of the same
// user) is pending or in flight, and is given up ("Blocked by permanently failed terminal parent
// {parent}: {parent's error or "terminal parent sync is dead"}") when that one is dead. A waiting
// child takes the parent's next attempt when it is later than now, else now + 60, and the parent's
// dead terminal rows are revived, due now. Returns the parent node id when the row was held back or
// given up; none for rows that are not gated or have no unsynced parent event.
Result<std::optional<std::string>> requeue_blocking_terminal_parent_if_needed(Tx& tx, const LocalSyncEventRow& row);

// Moves a pending row to "in_flight" under claim_token (one token per push); false when it was no
// longer pending.
Result<bool> mark_local_sync_event_in_flight(Tx& tx, std::string_view id, std::string_view claim_token);

// Settling a claimed row; each returns false when the row is no longer in flight under the token.
// Synced: next attempt and last error cleared. Dead: next attempt cleared, the message kept.
// Retry: pending again with attempt k = attempt_count + 1, due now + 2^min(k, 10) seconds plus a
// random jitter below max(that / 4, 1), the message kept.
Result<bool> mark_local_sync_event_synced(Tx& tx, std::string_view id, std::string_view claim_token);
Result<bool> mark_local_sync_event_dead(Tx& tx, std::string_view id, std::string_view claim_token,
                                        std::string_view message);
Result<bool> mark_local_sync_event_retry(Tx& tx, std::string_view id, std::string_view claim_token,
                                         std::string_view message);
// The pause before attempt k's retry, in seconds, and the jitter drawn from a random 128-bit value.
int64_t retry_delay_seconds(int64_t attempt);
int64_t retry_jitter_seconds(int64_t attempt, unsigned __int128 random);

// Returns the rows still in flight under the claim token to pending (attempt count and due time
// kept): the rows of a push that ended before settling them. The number of rows returned.
Result<int64_t> release_local_sync_claims(Tx& tx, std::string_view claim_token);

// The earliest next attempt (a row without one counts as now) of the pending rows of the user and
// account whose workspace is backed up to that account and not waiting for its bootstrap; none
// without such rows.
Result<std::optional<int64_t>> get_next_local_sync_retry_at(ReadTx& tx, std::string_view user_id,
                                                            std::string_view cloud_account_id);

}  // namespace db::outbox
