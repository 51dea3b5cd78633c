// The start-up batch that rebuilds node timelines and artifacts from the run journal, and the
// runtime activity stamp.
#include <string>
#include <vector>

#include "db/nodes/nodes.h"
#include "db/payload/artifacts.h"
#include "db/payload/timeline.h"
#include "db/reconcile/reconcile.h"

namespace db::reconcile {

using common::Json;

namespace {

// Live, visible nodes whose stored execution data lacks a structured timeline, or registered
// artifacts, that their journal can supply. JSON is only read behind validity guards.
constexpr const char* kTimelineRepairCandidates = R"sql(
SELECT n.id, n.payload_json, n.execution_data_json
FROM local_nodes AS n
WHERE n.deleted_at IS NULL AND n.payload_json IS NOT NULL AND json_valid(n.payload_json)
  AND COALESCE(CASE WHEN json_valid(n.payload_json)
                    THEN json_extract(n.payload_json, '$.execution_data.meta.quillbay_hidden_node') END, 0) <> 1
  AND COALESCE(CASE WHEN json_valid(n.payload_json)
                    THEN json_extract(n.payload_json, '$.execution_data.meta.quillbay_insight_run') END, 0) <> 1
  AND (n.execution_data_json IS NULL OR NOT json_valid(n.execution_data_json)
       OR NOT EXISTS (
         SELECT 1 FROM json_each(CASE WHEN json_valid(n.execution_data_json)
                                       AND json_type(n.execution_data_json, '$.timeline') = 'array'
                                      THEN json_extract(n.execution_data_json, '$.timeline') ELSE '[]' END) AS item
         WHERE (CASE WHEN item.type = 'object' THEN json_extract(item.value, '$.type') END)
               IN ('tool_use', 'tool_result', 'tool_output_delta', 'thinking', 'error', 'stderr', 'user_steer_requested'))
       OR ((CASE WHEN json_valid(n.execution_data_json) AND json_type(n.execution_data_json, '$.artifacts') = 'array'
                 THEN json_array_length(n.execution_data_json, '$.artifacts') ELSE 0 END) = 0
           AND EXISTS (SELECT 1 FROM agent_run_events AS a
                       WHERE a.assistant_node_id = n.id AND a.event_type = 'artifact_registered')))
  AND EXISTS (SELECT 1 FROM agent_run_events AS e
              WHERE e.assistant_node_id = n.id
                AND e.event_type IN ('tool_use', 'tool_result', 'tool_output_delta', 'thinking', 'error', 'stderr',
                                     'user_steer_requested', 'artifact_registered'))
ORDER BY n.local_updated_at ASC
LIMIT ?1)sql";

// payload is present because the selection demands valid JSON there. execution_data is empty for a
// NULL column, and its text may still be invalid JSON, which the selection also lets through.
struct Candidate {
  std::string id, payload;
  std::optional<std::string> execution_data;
};

// What the timeline batch looks at in one execution data object.
struct ExecutionState {
  bool structured_timeline = false;
  bool has_artifacts = false;
  // Equality is how the batch decides whether a repair achieved anything. It covers these two
  // facts alone, so a change inside a timeline that leaves both as they were does not cause a
  // write by itself.
  bool operator==(const ExecutionState&) const = default;
};

// Missing keys, values of the wrong type and a non-object all read as "lacks it", the same verdict
// the selection's SQL gives for the column.
ExecutionState state_of_execution_data(const Json& execution_data) {
  ExecutionState state;
  if (!execution_data.is_object()) return state;
  // The array test has to come first, because get_ref throws on a value of another type. It hands
  // over the stored array without copying it.
  if (auto timeline = execution_data.find("timeline"); timeline != execution_data.end() && timeline->is_array())
    state.structured_timeline = timeline_has_structured_events(&timeline->get_ref<const Json::array_t&>());
  if (auto list = execution_data.find("artifacts"); list != execution_data.end() && list->is_array())
    state.has_artifacts = !list->empty();
  return state;
}

// A payload without execution_data counts as having neither a timeline nor artifacts, so anything
// the repair adds shows up as a difference.
ExecutionState state_of_payload(const Json& payload) {
  if (!payload.is_object()) return {};
  auto execution_data = payload.find("execution_data");
  return execution_data == payload.end() ? ExecutionState{} : state_of_execution_data(*execution_data);
}

// Reads the whole batch before any node is written, so the updates cannot disturb the running
// query. The limit is widened to 64 bits and stays positive; SQLite takes a negative LIMIT as no
// limit.
Result<std::vector<Candidate>> timeline_repair_candidates(sqlite::Connection& conn, uint32_t limit) {
  auto stmt = TRY(conn.prepare(kTimelineRepairCandidates));
  TRY(stmt.bind_all(static_cast<int64_t>(limit)));
  std::vector<Candidate> candidates;
  while (TRY(stmt.step())) candidates.push_back({stmt.text(0), stmt.text(1), stmt.optional_text(2)});
  return candidates;
}

// Re-adds the artifacts that the node's runs registered, in journal order.
Status readd_registered_artifacts(sqlite::Connection& conn, std::string_view node_id, Json& payload) {
  auto stmt = TRY(conn.prepare(
      "SELECT payload FROM agent_run_events WHERE assistant_node_id = ?1 AND event_type = 'artifact_registered' "
      "ORDER BY seq ASC"));
  TRY(stmt.bind_all(node_id));
  // Indexing by key needs payload to be an object, which the caller checks before the call. A
  // missing execution_data appears as null here and becomes an empty object.
  Json& execution_data = payload["execution_data"];
  if (execution_data.is_null()) execution_data = Json::object();
  while (TRY(stmt.step())) {
    // An event that does not parse, or has no artifact object, is passed over so that one bad
    // journal row does not stop the others.
    auto event = common::parse_json(stmt.text(0));
    if (!event || !event->is_object()) continue;
    auto artifact = event->find("artifact");
    if (artifact == event->end() || !artifact->is_object()) continue;
    artifacts::upsert_artifact_in_execution_data(execution_data, *artifact);
  }
  return {};
}

}  // namespace

Result<uint64_t> repair_legacy_local_node_timelines(Tx& tx, uint32_t limit) {
  // Returns before the query and the statement are prepared, so a limit of zero does no database
  // work.
  if (limit == 0) return 0;
  sqlite::Connection& conn = tx.conn();
  const auto candidates = TRY(timeline_repair_candidates(conn, limit));
  auto update = TRY(conn.prepare(
      "UPDATE local_nodes SET payload_json = ?2, execution_data_json = ?3 WHERE id = ?1 AND deleted_at IS NULL"));
  uint64_t written = 0;
  for (const auto& candidate : candidates) {
    auto parsed = common::parse_json(candidate.payload);
    if (!parsed) continue;
    Json payload = std::move(*parsed);
    // Has to be taken before the repair, which edits payload in place; afterwards there would be
    // nothing left to compare with.
    const ExecutionState before = state_of_payload(payload);
    // A failure here ends the whole batch through TRY, unlike a payload that does not parse, which
    // costs only its own node.
    TRY(nodes::repair_payload_timeline_if_needed(tx, candidate.id, payload));
    // Artifacts come from the journal only when the payload has none, so an existing list is not
    // touched. The test looks at the payload as the timeline repair left it.
    if (!state_of_payload(payload).has_artifacts && payload.is_object())
      TRY(readd_registered_artifacts(conn, candidate.id, payload));
    const ExecutionState after = state_of_payload(payload);

    // The stored column, as the selection judged it.
    ExecutionState stored;
    // A NULL column, or one that does not parse, leaves both flags false and so counts as lacking
    // everything.
    if (candidate.execution_data)
      if (auto column = common::parse_json(*candidate.execution_data)) stored = state_of_execution_data(*column);
    // A payload that already had what the column lacks is written too: otherwise the node stays
    // selected at every start and, with enough of them, keeps every other node out of the batch.
    const bool column_behind = (after.structured_timeline && !stored.structured_timeline) ||
                               (after.has_artifacts && !stored.has_artifacts);
    // Example: the payload has a structured timeline and the column is NULL. before and after are
    // equal, but stored has no timeline, so column_behind is true and the node is written. If the
    // journal supplied nothing and the column lacks nothing the payload has, the node is skipped.
    if (after == before && !column_behind) continue;

    // The column is replaced whole by the payload's copy, so the two agree after the write. An
    // unset value is bound as NULL.
    std::optional<std::string> execution_text;
    if (payload.is_object())
      if (auto execution_data = payload.find("execution_data"); execution_data != payload.end())
        execution_text = common::to_compact(*execution_data);
    // The update leaves updated_at and local_updated_at alone, so a repair does not make an old
    // node look recently changed.
    TRY(update.reset());
    TRY(update.bind_all(candidate.id, common::to_compact(payload), execution_text));
    TRY(update.run());
    ++written;
  }
  return written;
}

// A column that is NULL or holds invalid JSON starts again from '{}'. A node that is unknown or
// deleted matches no row, and the call still succeeds. Moving local_updated_at also places the
// node later in the repair batch, which takes the oldest first.
Status update_local_node_runtime_activity(Tx& tx, std::string_view node_id, std::string_view last_event_at,
                                          std::string_view latest_event_type,
                                          const std::optional<std::string>& last_terminal_status) {
  const int64_t now = tx.now_unix_seconds();
  // Edited inside the database: the node is never read into the application.
  static constexpr const char* kWithoutStatus = R"sql(
UPDATE local_nodes SET
  payload_json = json_set(CASE WHEN json_valid(payload_json) THEN payload_json ELSE '{}' END,
                          '$.last_event_at', ?2, '$.execution_data.last_event_at', ?2,
                          '$.execution_data.latest_event_type', ?3),
  execution_data_json = json_set(CASE WHEN json_valid(execution_data_json) THEN execution_data_json ELSE '{}' END,
                                 '$.last_event_at', ?2, '$.latest_event_type', ?3),
  local_updated_at = ?4
WHERE id = ?1 AND deleted_at IS NULL)sql";
  // A separate statement, because passing a null status to json_set would overwrite the stored
  // last_terminal_status with JSON null. Without a status the other text is used and the earlier
  // value stays.
  static constexpr const char* kWithStatus = R"sql(
UPDATE local_nodes SET
  payload_json = json_set(CASE WHEN json_valid(payload_json) THEN payload_json ELSE '{}' END,
                          '$.last_event_at', ?2, '$.execution_data.last_event_at', ?2,
                          '$.execution_data.latest_event_type', ?3, '$.execution_data.last_terminal_status', ?5),
  execution_data_json = json_set(CASE WHEN json_valid(execution_data_json) THEN execution_data_json ELSE '{}' END,
                                 '$.last_event_at', ?2, '$.latest_event_type', ?3, '$.last_terminal_status', ?5),
  local_updated_at = ?4
WHERE id = ?1 AND deleted_at IS NULL)sql";
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare(last_terminal_status ? kWithStatus : kWithoutStatus));
  TRY(stmt.bind_all(node_id, last_event_at, latest_event_type, now));
  // Only kWithStatus has a fifth parameter, so it is bound under the same condition that chose the
  // statement.
  if (last_terminal_status) TRY(stmt.bind(5, *last_terminal_status));
  TRY(stmt.run());
  return {};
}

}  // namespace db::reconcile
