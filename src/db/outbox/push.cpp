// The outbox as the push works through it.
#include "db/outbox/push.h"

#include <algorithm>

#include "common/ids.h"
#include "common/json.h"
#include "common/utf8.h"

namespace db::outbox {

namespace {

// The conditions every pushable row meets: pending, of the user (?1) and account (?2), its
// workspace backed up to that account, and no bootstrap of its workspace still on its way (the
// terms of that check repeat those of the partial index idx_local_sync_events_open_bootstrap).
#define QB_PUSHABLE_ROW_SQL                                                                                      \
  "e.status = 'pending' AND e.user_id = ?1 AND e.cloud_account_id = ?2 "                                      \
  "AND EXISTS (SELECT 1 FROM local_workspaces w WHERE w.id = e.workspace_id AND w.cloud_backup_enabled = 1 "  \
  "AND w.cloud_account_id = ?2) "                                                                             \
  "AND (e.event_type = 'workspace.bootstrap' OR NOT EXISTS (SELECT 1 FROM local_sync_events b "                 \
  "WHERE b.workspace_id = e.workspace_id AND b.event_type = 'workspace.bootstrap' "                           \
  "AND b.status IN ('pending', 'in_flight'))) "

// A NULL ?3 or ?4 switches that filter off. Asking for workspace.bootstrap by type also ignores
// next_attempt_at, so a bootstrap waiting for its retry is listed early. Times are whole seconds,
// so events made together often tie; the CASE then puts the workspace's creation first, thread
// creation next, thread deletion last and everything else between. A thread and its first node
// created in the same second thus go out thread first. The columns follow the order that
// read_local_sync_event_row expects.
const std::string kDueSql = std::string("SELECT ") +
                            "e.id, e.workspace_id, e.user_id, e.cloud_account_id, e.entity_type, e.entity_id, "
                            "e.event_type, e.payload_json, e.idempotency_key, e.status, e.attempt_count, "
                            "e.next_attempt_at, e.last_error, e.created_at, e.updated_at "
                            "FROM local_sync_events e WHERE " QB_PUSHABLE_ROW_SQL
                            "AND (?3 IS NULL OR e.workspace_id = ?3) AND (?4 IS NULL OR e.event_type = ?4) "
                            "AND (?4 IS 'workspace.bootstrap' OR e.next_attempt_at IS NULL OR e.next_attempt_at <= ?5) "
                            "ORDER BY e.created_at ASC, "
                            "CASE WHEN e.entity_type = 'workspace' AND e.event_type IN ('workspace.bootstrap', "
                            "'workspace.create') THEN 0 WHEN e.entity_type = 'thread' AND e.event_type = "
                            "'thread.create' THEN 1 WHEN e.entity_type = 'thread' AND e.event_type = "
                            "'thread.delete' THEN 3 ELSE 2 END ASC, e.updated_at ASC LIMIT ?6";

// A row without a next attempt counts as due now (?3). The shared conditions use ?1 and ?2, so the
// time must stay ?3 here.
const std::string kNextRetrySql =
    "SELECT MIN(COALESCE(e.next_attempt_at, ?3)) FROM local_sync_events e WHERE " QB_PUSHABLE_ROW_SQL;

#undef QB_PUSHABLE_ROW_SQL

// A synced parent event is not matched, so it no longer holds its children back. IS lets a NULL
// user match a NULL user, which = would not.
constexpr std::string_view kParentTerminalSql = R"sql(
SELECT status, next_attempt_at, last_error FROM local_sync_events
WHERE entity_type = 'node' AND entity_id = ?1 AND event_type = 'node.update_terminal'
  AND status IN ('pending', 'in_flight', 'dead') AND user_id IS ?2
ORDER BY created_at ASC LIMIT 1
)sql";

// The parent node of a terminal event: its payload's "userMessage"."parentId".
std::optional<std::string> terminal_parent_id(const LocalSyncEventRow& row) {
  if (row.entity_type != "node" || row.event_type != "node.update_terminal") return std::nullopt;
  // A payload that is unreadable or lacks the expected shape gives no parent, so the event is
  // treated as not blocked instead of failing the push.
  auto payload = common::parse_json(row.payload_json);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto user = payload->find("userMessage");
  if (user == payload->end() || !user->is_object()) return std::nullopt;
  auto parent = user->find("parentId");
  if (parent == user->end() || !parent->is_string()) return std::nullopt;
  return parent->get<std::string>();
}

}  // namespace

Result<std::vector<LocalSyncEventRow>> list_due_local_sync_events(ReadTx& tx, std::string_view user_id,
                                                                  std::string_view cloud_account_id,
                                                                  const std::optional<std::string>& workspace_id,
                                                                  const std::optional<std::string>& event_type,
                                                                  int64_t limit) {
  auto stmt = TRY(tx.conn().cached(kDueSql));
  // Listing claims nothing: the rows stay pending until mark_local_sync_event_in_flight succeeds
  // for each.
  TRY(stmt->bind_all(user_id, cloud_account_id, workspace_id, event_type, tx.now_unix_seconds(), limit));
  std::vector<LocalSyncEventRow> rows;
  while (TRY(stmt->step())) rows.push_back(TRY(read_local_sync_event_row(*stmt)));
  return rows;
}

// Returns the parent's id when an open terminal event of the parent blocks this row, and none when
// the row may go ahead. In the blocked case the row itself has been given up or put off, depending
// on the parent's state.
Result<std::optional<std::string>> requeue_blocking_terminal_parent_if_needed(Tx& tx, const LocalSyncEventRow& row) {
  auto parent = terminal_parent_id(row);
  if (!parent) return std::nullopt;
  const int64_t now = tx.now_unix_seconds();
  sqlite::Connection& conn = tx.conn();
  std::string parent_status;
  std::optional<int64_t> parent_next;
  std::optional<std::string> parent_error;
  {
    // The values are copied out and the statement goes out of scope before the updates below
    // change the same table.
    auto stmt = TRY(conn.cached(kParentTerminalSql));
    TRY(stmt->bind_all(*parent, row.user_id));
    if (!TRY(stmt->step())) return std::nullopt;
    parent_status = TRY(stmt->required_text(0));
    parent_next = stmt->optional_int64(1);
    parent_error = stmt->optional_text(2);
  }
  // A dead parent takes the child with it, and the parent's error is carried into the child's. For
  // parent n1 with a blank error the child reads "Blocked by permanently failed terminal parent
  // n1: terminal parent sync is dead".
  if (parent_status == "dead") {
    const std::string reason = parent_error && !common::utf8::trim(*parent_error).empty()
                                   ? *parent_error
                                   : std::string("terminal parent sync is dead");
    auto give_up = TRY(conn.prepare(
        "UPDATE local_sync_events SET status = 'dead', next_attempt_at = NULL, last_error = ?2, updated_at = ?3 "
        "WHERE id = ?1 AND status IN ('pending', 'in_flight')"));
    TRY(give_up.bind_all(row.id, "Blocked by permanently failed terminal parent " + *parent + ": " + reason, now));
    TRY(give_up.run());
    return parent;
  }
  // The child waits as long as its parent does. At now = 1000 a parent due at 1090 gives 1090; one
  // due at 990, or with no time set, gives 1060, so the child is not listed again at once while
  // the parent is still open.
  const int64_t wait_until = parent_next && *parent_next > now ? *parent_next : now + 60;
  auto wait = TRY(conn.prepare(
      "UPDATE local_sync_events SET next_attempt_at = ?2, updated_at = ?3 WHERE id = ?1 AND status = 'pending'"));
  TRY(wait.bind_all(row.id, wait_until, now));
  TRY(wait.run());
  auto revive = TRY(conn.prepare(
      "UPDATE local_sync_events SET status = 'pending', next_attempt_at = ?3, updated_at = ?3 "
      "WHERE entity_type = 'node' AND entity_id = ?1 AND event_type = 'node.update_terminal' AND status = 'dead' "
      "AND user_id IS ?2"));
  TRY(revive.bind_all(*parent, row.user_id, now));
  TRY(revive.run());
  return parent;
}

Result<bool> mark_local_sync_event_in_flight(Tx& tx, std::string_view id, std::string_view claim_token) {
  // The status test makes the claim exclusive: a second caller changes no row and gets false. The
  // token stored here is what the synced, dead and retry marks must present.
  auto stmt = TRY(tx.conn().cached(
      "UPDATE local_sync_events SET status = 'in_flight', claim_token = ?2, updated_at = ?3 "
      "WHERE id = ?1 AND status = 'pending'"));
  TRY(stmt->bind_all(id, claim_token, tx.now_unix_seconds()));
  return TRY(stmt->run()) > 0;
}

Result<bool> mark_local_sync_event_synced(Tx& tx, std::string_view id, std::string_view claim_token) {
  // False means the claim was lost, for example because the event was queued again during the send
  // and went back to pending. The newer payload is then not marked as synced by the older send.
  auto stmt = TRY(tx.conn().cached(
      "UPDATE local_sync_events SET status = 'synced', next_attempt_at = NULL, last_error = NULL, updated_at = ?3 "
      "WHERE id = ?1 AND status = 'in_flight' AND claim_token = ?2"));
  TRY(stmt->bind_all(id, claim_token, tx.now_unix_seconds()));
  return TRY(stmt->run()) > 0;
}

Result<bool> mark_local_sync_event_dead(Tx& tx, std::string_view id, std::string_view claim_token,
                                        std::string_view message) {
  // Clearing next_attempt_at matches the state: a dead row is outside the due query, which takes
  // only pending rows, until something makes it pending again.
  auto stmt = TRY(tx.conn().cached(
      "UPDATE local_sync_events SET status = 'dead', next_attempt_at = NULL, last_error = ?3, updated_at = ?4 "
      "WHERE id = ?1 AND status = 'in_flight' AND claim_token = ?2"));
  TRY(stmt->bind_all(id, claim_token, message, tx.now_unix_seconds()));
  return TRY(stmt->run()) > 0;
}

int64_t retry_delay_seconds(int64_t attempt) {
  // The delay doubles with each attempt: 1 gives 2 seconds, 5 gives 32, and 10 or more gives 1024.
  // Clamping also keeps the shift within its valid range for negative or huge counts.
  const int64_t exponent = std::clamp<int64_t>(attempt, 0, 10);
  return std::min<int64_t>(int64_t{1} << exponent, 3600);
}

int64_t retry_jitter_seconds(int64_t attempt, unsigned __int128 random) {
  // The jitter is below a quarter of the delay, so events that failed together spread out. Attempt
  // 5 has a span of 32 / 4 = 8 and adds 0 to 7 seconds; attempt 1 has 2 / 4 = 0, raised to 1 to
  // avoid a modulo by zero, and adds nothing.
  const auto span = static_cast<unsigned __int128>(std::max<int64_t>(retry_delay_seconds(attempt) / 4, 1));
  return static_cast<int64_t>(random % span);
}

Result<bool> mark_local_sync_event_retry(Tx& tx, std::string_view id, std::string_view claim_token,
                                         std::string_view message) {
  const int64_t now = tx.now_unix_seconds();
  int64_t attempt = 1;
  {
    auto stmt = TRY(tx.conn().cached("SELECT attempt_count FROM local_sync_events WHERE id = ?1"));
    TRY(stmt->bind_all(id));
    // If the row is gone, attempt stays 1, but the update below then matches nothing and the
    // result is false.
    if (TRY(stmt->step())) attempt = TRY(stmt->required_int64(0)) + 1;
  }
  // With 4 earlier attempts and now = 1000 this is attempt 5, due between 1032 and 1039.
  const int64_t due = now + retry_delay_seconds(attempt) + retry_jitter_seconds(attempt, common::new_uuid_v4_number());
  // The new count is written under the same claim check as the status, so a sender that lost its
  // claim does not use up an attempt.
  auto stmt = TRY(tx.conn().cached(
      "UPDATE local_sync_events SET status = 'pending', attempt_count = ?3, next_attempt_at = ?4, last_error = ?5, "
      "updated_at = ?6 WHERE id = ?1 AND status = 'in_flight' AND claim_token = ?2"));
  TRY(stmt->bind_all(id, claim_token, attempt, due, message, now));
  return TRY(stmt->run()) > 0;
}

Result<int64_t> release_local_sync_claims(Tx& tx, std::string_view claim_token) {
  // Gives back every row still held under this token and returns how many. Attempt count, next
  // attempt and last error stay as they were, so a release does not count as a failed try.
  auto stmt = TRY(tx.conn().prepare(
      "UPDATE local_sync_events SET status = 'pending', updated_at = ?2 WHERE status = 'in_flight' AND claim_token = ?1"));
  TRY(stmt.bind_all(claim_token, tx.now_unix_seconds()));
  return stmt.run();
}

Result<std::optional<int64_t>> get_next_local_sync_retry_at(ReadTx& tx, std::string_view user_id,
                                                            std::string_view cloud_account_id) {
  auto stmt = TRY(tx.conn().cached(kNextRetrySql));
  TRY(stmt->bind_all(user_id, cloud_account_id, tx.now_unix_seconds()));
  if (!TRY(stmt->step())) return std::nullopt;
  // MIN without GROUP BY yields one row even when nothing matches, and its NULL becomes none here.
  // The time may already have passed when a row is overdue.
  return stmt->optional_int64(0);
}

}  // namespace db::outbox
