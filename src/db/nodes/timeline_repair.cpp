// Rebuilding a node payload's missing structured timeline from the stored row or the run journal.
#include "db/nodes/nodes.h"
#include "db/payload/timeline.h"
#include "db/payload/tool_output.h"
#include "db/row_skips.h"

namespace db::nodes {

using common::Json;

namespace {

// The stored execution data's structured timeline (tool outputs bounded), when it has one.
Result<std::optional<Json::array_t>> stored_structured_timeline(sqlite::Connection& conn, std::string_view node_id) {
  // Only a live row counts: a soft-deleted node yields nothing here, and the repair goes on to the
  // journal.
  auto stmt = TRY(conn.prepare("SELECT execution_data_json FROM local_nodes WHERE id = ?1 AND deleted_at IS NULL"));
  TRY(stmt.bind_all(node_id));
  if (!TRY(stmt.step()) || stmt.is_null(0)) return std::nullopt;
  auto parsed = common::parse_json(stmt.text(0));
  // Unparsable stored text counts as no timeline rather than a failure, so one bad row does not
  // stop the repair.
  if (!parsed) return std::nullopt;
  tool_output::sanitize_tool_output_fields(*parsed);
  if (!parsed->is_object()) return std::nullopt;
  auto timeline = parsed->find("timeline");
  if (timeline == parsed->end() || !timeline->is_array()) return std::nullopt;
  auto& items = timeline->get_ref<Json::array_t&>();
  if (!timeline_has_structured_events(&items)) return std::nullopt;
  // The array lives inside the local parsed document, so it is moved out before that document goes
  // away.
  return std::move(items);
}

Result<JournalTimelineRow> read_journal_timeline_row(const sqlite::Statement& stmt) {
  return JournalTimelineRow{TRY(stmt.required_text(0)), TRY(stmt.required_text(1))};
}

Result<std::vector<JournalTimelineRow>> journal_timeline_rows(ReadTx& tx, std::string_view node_id) {
  // Ascending seq hands the events to the rebuild in journal order.
  auto stmt = TRY(tx.conn().prepare(
      "SELECT event_type, payload FROM agent_run_events WHERE assistant_node_id = ?1 AND event_type IN "
      "('thinking', 'tool_use', 'tool_result', 'tool_output_delta', 'error', 'stderr', 'user_steer_requested') "
      "ORDER BY seq ASC"));
  TRY(stmt.bind_all(node_id));
  std::vector<JournalTimelineRow> rows;
  // A row that cannot be read goes to row_or_skip under its node id and event type and is left
  // out; a failing step still ends the whole read.
  while (TRY(stmt.step()))
    if (auto row = row_or_skip(tx, "agent_run_events", std::string(node_id) + " " + row_key_text(stmt, 0),
                               read_journal_timeline_row(stmt)))
      rows.push_back(std::move(*row));
  return rows;
}

}  // namespace

bool payload_timeline_needs_repair(const Json& payload) {
  return !timeline_has_structured_events(payload_timeline(payload));
}

Status repair_payload_timeline_if_needed(ReadTx& tx, std::string_view node_id, Json& payload) {
  if (!payload_timeline_needs_repair(payload)) return {};
  sqlite::Connection& conn = tx.conn();
  const Json::array_t* current = payload_timeline(payload);
  // Copied, because current points into the payload that the merge below changes.
  Json::array_t kept = current ? *current : Json::array_t();

  // The stored timeline wins over the journal, which is read only when the row has no structured
  // events.
  if (auto stored = TRY(stored_structured_timeline(conn, node_id))) {
    merge_timeline_into_payload(payload, std::move(*stored));
    return {};
  }

  auto rows = TRY(journal_timeline_rows(tx, node_id));
  Json::array_t rebuilt = build_timeline_from_journal(rows, tx.now_unix_seconds());
  // With nothing structured in the journal either, the payload stays exactly as it came.
  if (!timeline_has_structured_events(&rebuilt)) return {};
  // Existing entries stay in front, and the rebuilt ones follow in journal order.
  kept.insert(kept.end(), std::make_move_iterator(rebuilt.begin()), std::make_move_iterator(rebuilt.end()));
  merge_timeline_into_payload(payload, std::move(kept));
  return {};
}

}  // namespace db::nodes
