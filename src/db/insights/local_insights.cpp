// Local insights: the stored rows, their listing with the surfaced insights, dismissal, feedback,
// the server's acknowledgement, and what a workspace snapshot takes of them.
#include "db/insights/insights.h"

#include "common/ids.h"
#include "db/store_clock.h"

namespace db::insights {

namespace {

// ?15 is the time text for updated_at, and for created_at when ?14 is NULL; ?16 is Unix seconds
// for local_updated_at, so the two update columns hold different formats. server_ack_at is missing
// from the conflict branch, so an acknowledged insight that is edited keeps its old
// acknowledgement, and only an open outbox event makes the listing show it as "local_only" again.
constexpr std::string_view kUpsertInsightSql = R"sql(
INSERT INTO local_insights (
  id, workspace_id, agent_type, is_local, content, full_exploration, reasoning, source_workspace_id, source_file_id,
  parent_node_id, source_run_node_id, validation_results_json, payload_json, status, created_at, updated_at,
  deleted_at, local_updated_at, server_ack_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'active', COALESCE(?14, ?15), ?15, NULL, ?16, NULL)
ON CONFLICT(id) DO UPDATE SET
  workspace_id = excluded.workspace_id, agent_type = excluded.agent_type, is_local = excluded.is_local,
  content = excluded.content, full_exploration = excluded.full_exploration, reasoning = excluded.reasoning,
  source_workspace_id = excluded.source_workspace_id, source_file_id = excluded.source_file_id,
  parent_node_id = excluded.parent_node_id, source_run_node_id = excluded.source_run_node_id,
  validation_results_json = excluded.validation_results_json, payload_json = excluded.payload_json,
  status = 'active', updated_at = excluded.updated_at, deleted_at = NULL, local_updated_at = excluded.local_updated_at
)sql";

// The open surfaced insights of a workspace whose candidate is surfaced or promoted, with the local
// insight of the same id when there is one and the state of the insight's outbox events (open:
// pending, in flight or dead; waiting: pending or in flight). Highest priority first, then the
// newest update. Every look-up of an insight's events goes through its entity: the "+" keeps the
// planner from answering the earliest retry through the due-row index, which would walk every
// waiting event of the outbox once per listed insight.
constexpr std::string_view kListInsightsSql = R"sql(
SELECT s.id, s.workspace_id, COALESCE(li.payload_json, c.payload_json),
       CASE WHEN li.id IS NULL OR li.server_ack_at IS NULL
                 OR EXISTS (SELECT 1 FROM local_sync_events e WHERE e.entity_type = 'insight' AND e.entity_id = s.id
                            AND e.status IN ('pending', 'in_flight', 'dead'))
            THEN 'local_only' ELSE 'persisted' END,
       COALESCE(li.created_at, s.created_at), COALESCE(li.updated_at, s.updated_at),
       CASE WHEN li.server_ack_at GLOB '[0-9]*' THEN CAST(li.server_ack_at AS INTEGER) END,
       COALESCE((SELECT MAX(e.attempt_count) FROM local_sync_events e WHERE e.entity_type = 'insight'
                 AND e.entity_id = s.id AND e.status IN ('pending', 'in_flight', 'dead')), 0),
       (SELECT MIN(e.next_attempt_at) FROM local_sync_events e WHERE e.entity_type = 'insight' AND e.entity_id = s.id
        AND +e.status IN ('pending', 'in_flight')),
       (SELECT e.last_error FROM local_sync_events e WHERE e.entity_type = 'insight' AND e.entity_id = s.id
        AND e.status IN ('pending', 'in_flight', 'dead') AND e.last_error IS NOT NULL
        ORDER BY e.updated_at DESC LIMIT 1)
FROM surfaced_insights s
JOIN insight_candidates c ON c.id = s.candidate_id AND c.deleted_at IS NULL AND c.status IN ('surfaced', 'promoted')
LEFT JOIN local_insights li ON li.id = s.id
WHERE s.workspace_id = ?1 AND s.dismissed_at IS NULL
ORDER BY s.priority DESC, s.updated_at DESC
)sql";

// What each feedback action stamps on the surfaced insight.
constexpr std::string_view kSeenSql =
    "UPDATE surfaced_insights SET seen_at = COALESCE(seen_at, ?3), updated_at = ?3 WHERE workspace_id = ?1 AND id = ?2";
// seen_at keeps its first value while acted_at takes the newest. Seen at T1, copied at T2 and
// expanded at T3 leaves seen_at T1 and acted_at T3; without an earlier "seen", the action time
// fills both.
constexpr std::string_view kActedSql =
    "UPDATE surfaced_insights SET seen_at = COALESCE(seen_at, ?3), acted_at = ?3, updated_at = ?3 "
    "WHERE workspace_id = ?1 AND id = ?2";
// A NULL ?4 keeps the promoted node already stored, so a later promotion without a node does not
// erase it.
constexpr std::string_view kPromotedSql =
    "UPDATE surfaced_insights SET seen_at = COALESCE(seen_at, ?3), acted_at = ?3, "
    "promoted_node_id = COALESCE(?4, promoted_node_id), updated_at = ?3 WHERE workspace_id = ?1 AND id = ?2";

// Binds the arguments by position, the first to ?1, so callers must pass them in the numbering of
// their SQL. The number of changed rows is not reported: an UPDATE that matches nothing succeeds.
Status run(Tx& tx, std::string_view sql, auto&&... args) {
  auto stmt = TRY(tx.conn().prepare(sql));
  TRY(stmt.bind_all(args...));
  TRY(stmt.run());
  return {};
}

}  // namespace

Status upsert_local_insight_row(Tx& tx, const LocalInsightWrite& insight) {
  auto stmt = TRY(tx.conn().prepare(kUpsertInsightSql));
  // The last two arguments are the current time in two forms, text for ?15 and seconds for ?16;
  // swapping them would mix the formats of updated_at and local_updated_at.
  TRY(stmt.bind_all(insight.id, insight.workspace_id, insight.agent_type, insight.is_local, insight.content,
                    insight.full_exploration, insight.reasoning, insight.source_workspace_id, insight.source_file_id,
                    insight.parent_node_id, insight.source_run_node_id, insight.validation_results_json,
                    insight.payload_json, insight.created_at, chrono_like_now(tx.clock()), tx.now_unix_seconds()));
  TRY(stmt.run());
  return {};
}

// An insight reads "persisted" only when its local row has an acknowledgement and no event is
// pending, in flight or dead. One acknowledged and then queued again reads "local_only", as does
// one without a local row, whose payload and times come from the candidate and the surfaced
// insight.
Result<std::vector<LocalInsightRow>> list_local_insights(ReadTx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare(kListInsightsSql));
  TRY(stmt.bind_all(workspace_id));
  std::vector<LocalInsightRow> rows;
  while (TRY(stmt.step())) {
    LocalInsightRow row;
    row.insight_id = TRY(stmt.required_text(0));
    row.workspace_id = TRY(stmt.required_text(1));
    row.payload = TRY(stmt.required_text(2));
    row.sync_status = TRY(stmt.required_text(3));
    row.created_at = TRY(stmt.required_text(4));
    row.updated_at = TRY(stmt.required_text(5));
    // NULL when there is no acknowledgement or when its text does not begin with a digit. The
    // status column tests only for NULL, so a row can be "persisted" and still have no time here.
    if (!stmt.is_null(6)) row.server_ack_at = TRY(stmt.required_int64(6));
    // The SQL turns a missing maximum into 0, so an insight without open events reads as zero
    // attempts and not as an error.
    row.retry_attempt = TRY(stmt.required_int64(7));
    // Only waiting events count, so an insight whose sole event is dead shows its attempts and
    // error but no retry time.
    if (!stmt.is_null(8)) row.next_retry_at = TRY(stmt.required_int64(8));
    row.last_upload_error = stmt.optional_text(9);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The three updates use the same id because the records share it, and any of them may match no
// row. A failure returns at once with the earlier updates already made, so the caller's
// transaction must be rolled back to undo them.
Status dismiss_insight(Tx& tx, std::string_view workspace_id, std::string_view insight_id) {
  TRY(run(tx,
          "UPDATE local_insights SET status = 'dismissed', deleted_at = ?3, updated_at = ?3, local_updated_at = ?4 "
          "WHERE workspace_id = ?1 AND id = ?2 AND status <> 'dismissed'",
          workspace_id, insight_id, chrono_like_now(tx.clock()), tx.now_unix_seconds()));
  TRY(run(tx,
          "UPDATE surfaced_insights SET dismissed_at = ?3, updated_at = ?3 "
          "WHERE workspace_id = ?1 AND id = ?2 AND dismissed_at IS NULL",
          workspace_id, insight_id, chrono_like_now(tx.clock())));
  // Without a guard on the old status, dismissing again moves the candidate's updated_at, while
  // the other two rows keep their first dismissal time. The new status takes the candidate out of
  // both listings.
  return run(tx, "UPDATE insight_candidates SET status = 'dismissed', updated_at = ?3 WHERE workspace_id = ?1 AND id = ?2",
             workspace_id, insight_id, chrono_like_now(tx.clock()));
}

// Only adds to the feedback log, one new row per call, without checking that the insight exists.
// The stamps on the surfaced insight are made separately by stamp_insight_feedback.
Status insert_insight_feedback(Tx& tx, std::string_view insight_id, std::string_view action,
                               std::string_view context_json, std::string_view time_text) {
  return run(tx,
             "INSERT INTO insight_feedback (id, insight_id, action, context_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
             common::new_uuid_v4(), insight_id, action, context_json, time_text);
}

// Actions are matched exactly, case included, and an unknown one returns success without touching
// the store.
Status stamp_insight_feedback(Tx& tx, std::string_view workspace_id, std::string_view insight_id,
                              std::string_view action, const std::optional<std::string>& promoted_node_id,
                              std::string_view time_text) {
  if (action == "seen") return run(tx, kSeenSql, workspace_id, insight_id, time_text);
  if (action == "copied" || action == "expanded") return run(tx, kActedSql, workspace_id, insight_id, time_text);
  if (action == "promoted") {
    // The node goes last because the SQL numbers it ?4, after the time shared by all three
    // statements as ?3.
    TRY(run(tx, kPromotedSql, workspace_id, insight_id, time_text, promoted_node_id));
    // The insight id serves as the candidate id here. A promoted candidate still passes the status
    // test of list_local_insights, so promotion does not hide the insight.
    return run(tx, "UPDATE insight_candidates SET status = 'promoted', updated_at = ?3 WHERE workspace_id = ?1 AND id = ?2",
               workspace_id, insight_id, time_text);
  }
  return {};
}

Result<std::vector<std::string>> list_active_insight_payloads(ReadTx& tx, std::string_view workspace_id) {
  // local_updated_at holds whole seconds, so insights written within the same second come in no
  // fixed order.
  auto stmt = TRY(tx.conn().prepare(
      "SELECT payload_json FROM local_insights WHERE workspace_id = ?1 AND status = 'active' AND deleted_at IS NULL "
      "ORDER BY local_updated_at ASC"));
  TRY(stmt.bind_all(workspace_id));
  std::vector<std::string> payloads;
  while (TRY(stmt.step())) payloads.push_back(TRY(stmt.required_text(0)));
  return payloads;
}

Status mark_local_insight_persisted(Tx& tx, std::string_view insight_id) {
  auto stmt = TRY(tx.conn().cached("UPDATE local_insights SET server_ack_at = ?2, updated_at = ?3 WHERE id = ?1"));
  // The acknowledgement is stored as decimal text, which passes the listing's digit test and is
  // cast back to an integer there. local_updated_at is left alone, so an acknowledgement does not
  // move the insight in list_active_insight_payloads.
  TRY(stmt->bind_all(insight_id, std::to_string(tx.now_unix_seconds()), chrono_like_now(tx.clock())));
  TRY(stmt->run());
  return {};
}

}  // namespace db::insights
