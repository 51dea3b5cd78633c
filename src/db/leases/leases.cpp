// Launch requests with their leases: one launcher at a time works on a request, and a request whose
// lease ran out can be taken over after a restart.
#include "db/leases/leases.h"

#include <algorithm>

#include "common/time_format.h"
#include "db/row_skips.h"
#include "db/saturating.h"

namespace db::leases {

using sqlite::Connection;
using sqlite::Statement;

namespace {

// The column order is a contract with read_request_row, which reads by index 0 to 10: a column
// added, dropped or moved here must change there too. The text ends in a space so that callers can
// append their WHERE clause directly.
constexpr const char* kSelectRequestColumns =
    "SELECT request_id, workspace_id, thread_id, user_node_id, assistant_node_id, run_id, status, "
    "request_json, failure_reason, lease_owner, lease_expires_at FROM agent_launch_requests ";

// SQLite's text for a single-row query that found nothing.
constexpr const char* kQueryReturnedNoRows = "Query returned no rows";

// Reads the current row of a statement built on kSelectRequestColumns. A required column that
// cannot be read fails the whole row; single-request lookups pass that error on, while the expired
// list hands it to row_or_skip.
Result<AgentLaunchRequestRow> read_request_row(const Statement& stmt) {
  AgentLaunchRequestRow row;
  row.request_id = TRY(stmt.required_text(0));
  row.workspace_id = TRY(stmt.required_text(1));
  row.thread_id = stmt.optional_text(2);
  row.user_node_id = TRY(stmt.required_text(3));
  row.assistant_node_id = TRY(stmt.required_text(4));
  row.run_id = TRY(stmt.required_text(5));
  row.status = TRY(stmt.required_text(6));
  row.request_json = TRY(stmt.required_text(7));
  row.failure_reason = stmt.optional_text(8);
  row.lease_owner = stmt.optional_text(9);
  // NULL leaves the field empty, which lease_expired counts as 0. Closing a request through
  // update_agent_launch_request produces such rows.
  if (!stmt.is_null(10)) row.lease_expires_at = TRY(stmt.required_int64(10));
  return row;
}

// Keeps "no such request" (success with an empty optional) apart from a failed query (an error),
// so callers can choose what absence means.
Result<std::optional<AgentLaunchRequestRow>> select_request(Connection& conn, std::string_view request_id) {
  auto stmt = TRY(conn.prepare(std::string(kSelectRequestColumns) + "WHERE request_id = ?1"));
  TRY(stmt.bind_all(request_id));
  if (!TRY(stmt.step())) return std::optional<AgentLaunchRequestRow>();
  return std::optional<AgentLaunchRequestRow>(TRY(read_request_row(stmt)));
}

// The statuses in which a lease can be taken over, renewed or listed as expired. The SQL of those
// three functions spells out the same pair, so a new open status has to be added in each place.
bool is_open_status(std::string_view status) { return status == "preparing" || status == "starting"; }

// The boundary counts as expired: a lease ending at 100 is expired when now is 100, and still live
// at 99. A missing expiry reads as 0, matching the COALESCE in the SQL conditions.
bool lease_expired(const AgentLaunchRequestRow& row, int64_t now) { return row.lease_expires_at.value_or(0) <= now; }

}  // namespace

// Inserts if the id is free, then reads the row back in either case, so new and existing requests
// go through the same checks. A row just inserted matches the launch parameters and carries the
// caller as owner, so it ends in the first branch below.
Result<LaunchRequestClaim> claim_agent_launch_request(Tx& tx, std::string_view request_id,
                                                      std::string_view workspace_id,
                                                      const std::optional<std::string>& thread_id,
                                                      std::string_view user_node_id,
                                                      std::string_view assistant_node_id, std::string_view run_id,
                                                      std::string_view request_json, std::string_view lease_owner,
                                                      int64_t lease_seconds) {
  const int64_t now = tx.now_unix_seconds();
  // For example, now 1000 with a lease of 30 seconds gives 1030, and a lease of 0 seconds gives
  // 1001.
  const int64_t expiry = lease_expiry(now, lease_seconds);
  sqlite::Connection& conn = tx.conn();
  // DO NOTHING covers a clash on request_id alone; a clash on another unique constraint still
  // fails the insert.
  auto insert = TRY(conn.prepare(
      "INSERT INTO agent_launch_requests (request_id, workspace_id, thread_id, user_node_id, assistant_node_id, "
      "run_id, status, request_json, lease_owner, lease_expires_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'preparing', ?7, ?8, ?9, ?10, ?10) "
      "ON CONFLICT(request_id) DO NOTHING"));
  TRY(insert.bind_all(request_id, workspace_id, thread_id, user_node_id, assistant_node_id, run_id, request_json,
                      lease_owner, expiry, now));
  TRY(insert.run());

  auto stored = TRY(select_request(conn, request_id));
  if (!stored) return fail(kQueryReturnedNoRows);
  LaunchRequestClaim claim{std::move(*stored), false};
  // A reference into the claim, so the takeover's changes below reach the returned value.
  AgentLaunchRequestRow& row = claim.row;

  // An absent thread id equals only another absent one. request_json is left out of the
  // comparison: a repeated claim with different JSON is accepted, and the stored text stays unless
  // the lease is taken over.
  if (row.workspace_id != workspace_id || row.thread_id != thread_id || row.user_node_id != user_node_id ||
      row.assistant_node_id != assistant_node_id || row.run_id != run_id) {
    return fail("Launch request " + std::string(request_id) + " was already used with different launch parameters.");
  }

  // Tested before status and expiry, so a launcher that claims again keeps its lease even when it
  // has run out. The expiry is not moved here; renew_agent_launch_request_lease does that. A
  // released request has no owner and cannot match.
  if (row.lease_owner == lease_owner) {
    claim.holds_lease = true;
  } else if (is_open_status(row.status) && lease_expired(row, now)) {
    // The condition repeats the checks just made on the row, in SQL form. The status is not
    // assigned, so a request taken over while "starting" remains "starting" under its new owner.
    auto take_over = TRY(conn.prepare(
        "UPDATE agent_launch_requests SET lease_owner = ?2, lease_expires_at = ?3, request_json = ?4, "
        "updated_at = ?5 WHERE request_id = ?1 AND status IN ('preparing', 'starting') "
        "AND COALESCE(lease_expires_at, 0) <= ?5"));
    TRY(take_over.bind_all(request_id, lease_owner, expiry, request_json, now));
    TRY(take_over.run());
    // Copies the update into the row already read instead of selecting it again. Another column
    // assigned in the UPDATE needs its copy here if the row type holds it.
    row.lease_owner = std::string(lease_owner);
    row.lease_expires_at = expiry;
    row.request_json = std::string(request_json);
    claim.holds_lease = true;
  }
  // With holds_lease still false, the row shows why: another launcher's lease is live, or the
  // request is no longer open.
  return claim;
}

Result<std::optional<AgentLaunchRequestRow>> get_agent_launch_request(ReadTx& tx, std::string_view request_id) {
  return select_request(tx.conn(), request_id);
}

Result<std::optional<AgentLaunchRequestRow>> get_agent_launch_request_for_assistant(ReadTx& tx,
                                                                                 std::string_view assistant_node_id) {
  // Takes the first match without ordering, which relies on a node having at most one request.
  auto stmt = TRY(tx.conn().prepare(std::string(kSelectRequestColumns) + "WHERE assistant_node_id = ?1"));
  TRY(stmt.bind_all(assistant_node_id));
  if (!TRY(stmt.step())) return std::optional<AgentLaunchRequestRow>();
  return std::optional<AgentLaunchRequestRow>(TRY(read_request_row(stmt)));
}

// The WHERE clause is the ownership check. Expiry is not part of it: a launcher whose lease ran
// out can still update until another takes the request over.
Status update_agent_launch_request(Tx& tx, std::string_view request_id, std::string_view lease_owner,
                                   std::string_view status, const std::optional<std::string>& failure_reason) {
  const int64_t now = tx.now_unix_seconds();
  sqlite::Connection& conn = tx.conn();
  // failure_reason is assigned on each call, so passing none clears an earlier reason. After
  // "accepted" or "failed" the owner is NULL, and a second update by the same launcher matches no
  // row and fails.
  auto stmt = TRY(conn.prepare(
      "UPDATE agent_launch_requests SET status = ?3, failure_reason = ?4, "
      "lease_owner = CASE WHEN ?3 IN ('accepted', 'failed') THEN NULL ELSE lease_owner END, "
      "lease_expires_at = CASE WHEN ?3 IN ('accepted', 'failed') THEN NULL ELSE lease_expires_at END, "
      "updated_at = ?5 WHERE request_id = ?1 AND lease_owner = ?2"));
  TRY(stmt.bind_all(request_id, lease_owner, status, failure_reason, now));
  if (TRY(stmt.run()) == 0)
    return fail("Launch request " + std::string(request_id) + " is no longer owned by this launcher.");
  return {};
}

Status reconcile_agent_launch_request_accepted(Tx& tx, std::string_view request_id) {
  const int64_t now = tx.now_unix_seconds();
  sqlite::Connection& conn = tx.conn();
  // No lease owner is asked for and the present status is not looked at: a ledger row for the
  // assistant node is enough, even if the request was "failed".
  auto stmt = TRY(conn.prepare(
      "UPDATE agent_launch_requests SET status = 'accepted', failure_reason = NULL, lease_owner = NULL, "
      "lease_expires_at = NULL, updated_at = ?2 WHERE request_id = ?1 AND EXISTS (SELECT 1 FROM agent_run_ledger "
      "WHERE agent_run_ledger.assistant_node_id = agent_launch_requests.assistant_node_id)"));
  TRY(stmt.bind_all(request_id, now));
  TRY(stmt.run());
  return {};
}

Result<bool> renew_agent_launch_request_lease(Tx& tx, std::string_view request_id, std::string_view lease_owner,
                                              int64_t lease_seconds) {
  const int64_t now = tx.now_unix_seconds();
  const int64_t expiry = lease_expiry(now, lease_seconds);
  sqlite::Connection& conn = tx.conn();
  // The new expiry counts from now, not from the old one: a lease ending at 1030, renewed at 1010
  // for 30 seconds, ends at 1040. A lapsed lease can be renewed as long as its owner has not been
  // replaced.
  auto stmt = TRY(conn.prepare(
      "UPDATE agent_launch_requests SET lease_expires_at = ?3, updated_at = ?4 "
      "WHERE request_id = ?1 AND lease_owner = ?2 AND status IN ('preparing', 'starting')"));
  TRY(stmt.bind_all(request_id, lease_owner, expiry, now));
  return TRY(stmt.run()) == 1;
}

Result<std::vector<AgentLaunchRequestRow>> list_expired_agent_launch_requests(ReadTx& tx, uint32_t limit) {
  const int64_t now = tx.now_unix_seconds();
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare(std::string(kSelectRequestColumns) +
                               "WHERE status IN ('preparing', 'starting') AND COALESCE(lease_expires_at, 0) <= ?1 "
                               "ORDER BY updated_at ASC LIMIT ?2"));
  // A limit of 0 becomes 1, and the result always fits the signed 64-bit value that is bound.
  TRY(stmt.bind_all(now, static_cast<int64_t>(std::max<uint32_t>(limit, 1))));
  std::vector<AgentLaunchRequestRow> rows;
  // LIMIT counts rows before unreadable ones are skipped, so the list can be shorter than the
  // limit while more expired requests exist.
  while (TRY(stmt.step()))
    if (auto row = row_or_skip(tx, "agent_launch_requests", stmt, 0, read_request_row(stmt))) rows.push_back(std::move(*row));
  return rows;
}

Status record_agent_prelaunch_stage(Tx& tx, std::string_view node_id, std::string_view run_id,
                                    std::string_view stage) {
  const std::string stamped_at = common::rfc3339_millis(tx.now_unix_millis());
  sqlite::Connection& conn = tx.conn();
  // A column that is NULL or not valid JSON starts again from an empty object.
  auto stmt = TRY(conn.prepare(
      "UPDATE local_nodes SET "
      "payload_json = json_set(CASE WHEN json_valid(payload_json) THEN payload_json ELSE '{}' END, "
      "'$.execution_data.meta.prelaunch_run_id', ?2, '$.execution_data.meta.prelaunch_stage', ?3, "
      "'$.execution_data.meta.prelaunch_stage_at', ?4), "
      "execution_data_json = json_set(CASE WHEN json_valid(execution_data_json) THEN execution_data_json ELSE '{}' "
      "END, '$.meta.prelaunch_run_id', ?2, '$.meta.prelaunch_stage', ?3, '$.meta.prelaunch_stage_at', ?4) "
      "WHERE id = ?1 AND deleted_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM agent_run_ledger WHERE assistant_node_id = ?1)"));
  TRY(stmt.bind_all(node_id, run_id, stage, stamped_at));
  // The number of changed rows is ignored on purpose of the contract: a missing, deleted or
  // already admitted node is a success without a write.
  TRY(stmt.run());
  return {};
}

}  // namespace db::leases
