// Candidates of background insight runs: the observation of each run, the scored candidates with
// their explorations, and the surfaced insights; the page's listing of a workspace's candidates.
#include "db/insights/insights.h"

#include "common/ids.h"

namespace db::insights {

namespace {

// Binds 16 values for 18 columns: ?16 fills both created_at and updated_at, and deleted_at is a
// literal NULL. The conflict branch leaves out created_at, so a rewritten candidate keeps its
// first one. It does overwrite status, so writing a dismissed candidate again with status
// "validated" brings it back into the listing.
constexpr std::string_view kUpsertCandidateSql = R"sql(
INSERT INTO insight_candidates (
  id, workspace_id, parent_node_id, agent_kind, claim, rationale, status, novelty_score, relevance_score,
  actionability_score, risk_score, timing_score, confidence, source_run_node_id, payload_json, created_at,
  updated_at, deleted_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?16, NULL)
ON CONFLICT(id) DO UPDATE SET
  workspace_id = excluded.workspace_id, parent_node_id = excluded.parent_node_id, agent_kind = excluded.agent_kind,
  claim = excluded.claim, rationale = excluded.rationale, status = excluded.status,
  novelty_score = excluded.novelty_score, relevance_score = excluded.relevance_score,
  actionability_score = excluded.actionability_score, risk_score = excluded.risk_score,
  timing_score = excluded.timing_score, confidence = excluded.confidence,
  source_run_node_id = excluded.source_run_node_id, payload_json = excluded.payload_json,
  updated_at = excluded.updated_at, deleted_at = NULL
)sql";

// ?1 fills both id and candidate_id, which is how the surfaced insight comes to share its
// candidate's id. The conflict target is candidate_id, so SQLite needs a unique index on that
// column to accept the statement. Clearing dismissed_at is what reopens a row, since the listings
// and the count take only rows where it is NULL. workspace_id is not updated on conflict.
constexpr std::string_view kSurfaceSql = R"sql(
INSERT INTO surfaced_insights (id, candidate_id, workspace_id, surface_reason, priority, seen_at, acted_at,
                               dismissed_at, promoted_node_id, created_at, updated_at)
VALUES (?1, ?1, ?2, ?3, ?4, NULL, NULL, NULL, NULL, ?5, ?5)
ON CONFLICT(candidate_id) DO UPDATE SET
  surface_reason = excluded.surface_reason, priority = excluded.priority, updated_at = excluded.updated_at,
  dismissed_at = NULL
)sql";

// The candidates of a workspace with their open surfaced insight and latest exploration: surfaced
// first, then validated, promoted, seed and the rest; by the open insight's priority, else the
// candidate's own unclamped priority, highest first; the newest update first.
constexpr std::string_view kListCandidatesSql = R"sql(
SELECT c.id, c.workspace_id, c.parent_node_id, c.agent_kind, c.claim, c.rationale, c.status,
       c.novelty_score, c.relevance_score, c.actionability_score, c.risk_score, c.timing_score, c.confidence,
       s.priority, s.surface_reason, s.id, c.source_run_node_id,
       (SELECT x.content_json FROM insight_explorations x WHERE x.candidate_id = c.id
        ORDER BY x.created_at DESC LIMIT 1),
       c.payload_json, c.created_at, c.updated_at
FROM insight_candidates c
LEFT JOIN surfaced_insights s ON s.candidate_id = c.id AND s.dismissed_at IS NULL
WHERE c.workspace_id = ?1 AND c.deleted_at IS NULL AND c.status <> 'dismissed'
ORDER BY CASE c.status WHEN 'surfaced' THEN 0 WHEN 'validated' THEN 1 WHEN 'promoted' THEN 2 WHEN 'seed' THEN 3
         ELSE 4 END ASC,
         COALESCE(s.priority, (c.novelty_score + c.relevance_score + c.actionability_score + c.timing_score +
                               c.confidence) / 5.0 - c.risk_score * 0.25) DESC,
         c.updated_at DESC
)sql";

// Accepts INTEGER as well as FLOAT because SQLite may hand back a whole-number score as an
// integer: a stored 1 reads as 1.0. NULL, text and blob fail with the column's type message, where
// SQLite's own conversion would quietly produce a number such as 0.0.
Result<double> required_real(const sqlite::Statement& stmt, int column) {
  const int type = stmt.column_type(column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(stmt.wrong_type_message(column));
  return stmt.real(column);
}

// Only NULL becomes an empty value; a text or blob in the column is still an error, through
// required_real.
Result<std::optional<double>> optional_real(const sqlite::Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::optional<double>();
  return std::optional<double>(TRY(required_real(stmt, column)));
}

}  // namespace

Status insert_background_observation(Tx& tx, std::string_view workspace_id, std::string_view source_node_id,
                                     std::string_view summary, std::string_view time_text) {
  auto stmt = TRY(tx.conn().prepare(
      "INSERT INTO background_observations (id, workspace_id, source_node_id, source_event_type, summary, created_at) "
      "VALUES (?1, ?2, ?3, 'assistant_completed', ?4, ?5) ON CONFLICT(id) DO NOTHING"));
  // The id is fresh on each call, so the conflict clause does not merge repeats: two calls with
  // the same arguments leave two observations.
  TRY(stmt.bind_all(common::new_uuid_v4(), workspace_id, source_node_id, summary, time_text));
  TRY(stmt.run());
  return {};
}

Result<int64_t> count_open_surfaced_insights(ReadTx& tx, std::string_view workspace_id,
                                             std::string_view parent_node_id) {
  // The parent node is read from the candidate, hence the join. The candidate's status and
  // tombstone are not tested here, so this count can be higher than the number of rows
  // list_local_insights would return for the same node.
  auto stmt = TRY(tx.conn().prepare(
      "SELECT COUNT(*) FROM surfaced_insights s JOIN insight_candidates c ON c.id = s.candidate_id "
      "WHERE s.workspace_id = ?1 AND c.parent_node_id = ?2 AND s.dismissed_at IS NULL"));
  TRY(stmt.bind_all(workspace_id, parent_node_id));
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so zero normally arrives
  // as a value in column 0 and this return is only a fallback.
  if (!TRY(stmt.step())) return int64_t{0};
  return stmt.required_int64(0);
}

Status upsert_insight_candidate(Tx& tx, const InsightCandidateWrite& candidate) {
  auto stmt = TRY(tx.conn().cached(kUpsertCandidateSql));
  // The order here must follow ?1 to ?16 in the SQL. Six of the values are adjacent doubles, so
  // swapping two of them would still compile and would store scores under the wrong names.
  TRY(stmt->bind_all(candidate.id, candidate.workspace_id, candidate.parent_node_id, candidate.agent_kind,
                     candidate.claim, candidate.rationale, candidate.status, candidate.novelty_score,
                     candidate.relevance_score, candidate.actionability_score, candidate.risk_score,
                     candidate.timing_score, candidate.confidence, candidate.source_run_node_id,
                     candidate.payload_json, candidate.time_text));
  TRY(stmt->run());
  return {};
}

Status insert_insight_exploration(Tx& tx, std::string_view candidate_id, std::string_view run_node_id,
                                  std::string_view content_json, std::string_view time_text) {
  auto stmt = TRY(tx.conn().cached(
      "INSERT INTO insight_explorations (id, candidate_id, run_node_id, exploration_type, content_json, created_at) "
      "VALUES (?1, ?2, ?3, 'initial_private_exploration', ?4, ?5)"));
  // Earlier explorations of the candidate stay in place. The listing shows the one with the
  // greatest created_at, so time_text must sort as text in time order for the latest to win.
  TRY(stmt->bind_all(common::new_uuid_v4(), candidate_id, run_node_id, content_json, time_text));
  TRY(stmt->run());
  return {};
}

// Leaves the candidate's own status alone. list_local_insights shows the insight only while the
// candidate is "surfaced" or "promoted", so the candidate has to be stored with such a status as
// well.
Status surface_insight_candidate(Tx& tx, std::string_view candidate_id, std::string_view workspace_id,
                                 std::string_view surface_reason, double priority, std::string_view time_text) {
  auto stmt = TRY(tx.conn().prepare(kSurfaceSql));
  TRY(stmt.bind_all(candidate_id, workspace_id, surface_reason, priority, time_text));
  TRY(stmt.run());
  return {};
}

Result<std::vector<LocalInsightCandidateRow>> list_local_insight_candidates(ReadTx& tx, std::string_view workspace_id) {
  // The fallback priority counts only for sorting inside one status group. Scores of 0.8, 0.6, 0.7
  // and 0.5 with confidence 0.9 sum to 3.5, giving 0.7; a risk of 0.4 takes off 0.1, leaving 0.6.
  // That candidate sorts below one of the same status whose open insight has priority 0.65.
  auto stmt = TRY(tx.conn().prepare(kListCandidatesSql));
  TRY(stmt.bind_all(workspace_id));
  std::vector<LocalInsightCandidateRow> rows;
  // An error in a step or a column ends the whole listing; the rows gathered so far are not
  // returned.
  while (TRY(stmt.step())) {
    LocalInsightCandidateRow row;
    // The numbers are positions in the SELECT list of kListCandidatesSql, so a column added in its
    // middle shifts every later read.
    row.candidate_id = TRY(stmt.required_text(0));
    row.workspace_id = TRY(stmt.required_text(1));
    row.parent_node_id = TRY(stmt.required_text(2));
    row.agent_kind = TRY(stmt.required_text(3));
    row.claim = TRY(stmt.required_text(4));
    row.rationale = stmt.optional_text(5);
    row.status = TRY(stmt.required_text(6));
    row.novelty_score = TRY(required_real(stmt, 7));
    row.relevance_score = TRY(required_real(stmt, 8));
    row.actionability_score = TRY(required_real(stmt, 9));
    row.risk_score = TRY(required_real(stmt, 10));
    row.timing_score = TRY(required_real(stmt, 11));
    row.confidence = TRY(required_real(stmt, 12));
    // Columns 13 to 15 come from the LEFT JOIN and are NULL when the candidate has no open
    // surfaced insight. The priority then stays empty, although the sort used the computed
    // fallback.
    row.priority = TRY(optional_real(stmt, 13));
    row.surface_reason = stmt.optional_text(14);
    row.surfaced_insight_id = stmt.optional_text(15);
    row.source_run_node_id = stmt.optional_text(16);
    // Empty when the candidate has no exploration, as the subquery then yields NULL.
    row.exploration_json = stmt.optional_text(17);
    row.payload = TRY(stmt.required_text(18));
    row.created_at = TRY(stmt.required_text(19));
    row.updated_at = TRY(stmt.required_text(20));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace db::insights
