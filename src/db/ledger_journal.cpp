// Run event journal: gap-free per-run numbering on append, bounded payloads on replay.
#include "agents/tool_output.h"
#include "db/ledger_rows.h"
#include "db/telemetry_db.h"

namespace db {

Result<int64_t> TelemetryDb::append_agent_run_event(std::string_view run_id, std::string_view assistant_node_id,
                                                    std::string_view event_type,
                                                    const std::optional<std::string>& status,
                                                    const std::optional<std::string>& phase,
                                                    std::string_view payload) {
  int64_t now = now_unix_seconds();
  return with_connection([&](sqlite::Connection& conn) -> Result<int64_t> {
    // Immediate, not deferred: a deferred transaction that has read cannot wait for another
    // connection's write lock (SQLite skips the busy handler on that upgrade and fails at once), so
    // the write lock is taken up front, where the busy timeout applies.
    auto transaction = TRY(sqlite::Transaction::begin(conn, "BEGIN IMMEDIATE"));
    // The number comes from the journal itself; the ledger's last_seq only mirrors it.
    auto next = TRY(conn.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM agent_run_events WHERE run_id = ?1"));
    TRY(next.bind_all(run_id));
    TRY(next.step());
    int64_t seq = TRY(next.required_int64(0));

    auto insert = TRY(conn.prepare(
        "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, status, phase, payload, timestamp) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    TRY(insert.bind_all(run_id, assistant_node_id, seq, event_type, status, phase, payload, now));
    TRY(insert.run());

    auto mirror = TRY(conn.prepare("UPDATE agent_run_ledger SET last_seq = ?2, updated_at = ?3 WHERE run_id = ?1"));
    TRY(mirror.bind_all(run_id, seq, now));
    TRY(mirror.run());

    TRY(transaction.commit());
    return seq;
  });
}

Result<std::vector<AgentRunJournalEvent>> TelemetryDb::list_agent_run_events_after(std::string_view run_id,
                                                                                 int64_t after_seq) {
  auto events = TRY(with_connection([&](sqlite::Connection& conn) -> Result<std::vector<AgentRunJournalEvent>> {
    auto stmt = TRY(conn.prepare(std::string("SELECT ") + kJournalColumns +
                                 " FROM agent_run_events WHERE run_id = ?1 AND seq > ?2 ORDER BY seq ASC"));
    TRY(stmt.bind_all(run_id, after_seq));
    std::vector<AgentRunJournalEvent> rows;
    while (TRY(stmt.step())) rows.push_back(TRY(read_journal_row(stmt)));
    return rows;
  }));
  // Bounding needs no store access, so it runs after the connection is released.
  for (auto& event : events) event.payload = tool_output::sanitize_serialized_tool_outputs(event.payload);
  return events;
}

}  // namespace db
