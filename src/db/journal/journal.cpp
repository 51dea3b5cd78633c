// Run event journal: gap-free per-run numbering on append, bounded payloads on replay.
#include "db/journal/journal.h"

#include "db/payload/tool_output.h"
#include "db/row_skips.h"
#include "db/strict_columns.h"

namespace db {

namespace {

// The agent_run_events columns of AgentRunJournalEvent, in field order.
constexpr const char* kJournalColumns = "run_id, assistant_node_id, seq, event_type, status, phase, payload, timestamp";

Result<AgentRunJournalEvent> read_journal_row(const sqlite::Statement& s) {
  AgentRunJournalEvent event;
  event.run_id = TRY(s.required_text(0));
  event.assistant_node_id = TRY(s.required_text(1));
  event.seq = TRY(s.required_int64(2));
  event.event_type = TRY(s.required_text(3));
  event.status = TRY(strict_optional_text(s, 4));
  event.phase = TRY(strict_optional_text(s, 5));
  event.payload = TRY(s.required_text(6));
  event.timestamp = TRY(s.required_int64(7));
  return event;
}

}  // namespace

namespace journal {

Result<int64_t> append_agent_run_events(Tx& tx, std::string_view run_id, std::string_view assistant_node_id,
                                        std::span<const JournalAppend> events) {
  const int64_t now = tx.now_unix_seconds();
  sqlite::Connection& conn = tx.conn();
  // The number comes from the journal itself; the ledger's last_seq only mirrors it. Each cached
  // statement is reset when its handle goes out of scope, well before the transaction commits.
  int64_t first = 0;
  {
    auto next = TRY(conn.cached("SELECT COALESCE(MAX(seq), 0) + 1 FROM agent_run_events WHERE run_id = ?1"));
    TRY(next->bind_all(run_id));
    TRY(next->step());
    first = TRY(next->required_int64(0));
  }
  if (events.empty()) return first;
  {
    auto insert = TRY(conn.cached(
        "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, status, phase, payload, timestamp) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    int64_t seq = first;
    for (const JournalAppend& event : events) {
      TRY(insert->bind_all(run_id, assistant_node_id, seq++, event.event_type, event.status, event.phase,
                           event.payload, now));
      TRY(insert->run());
      TRY(insert->reset());
    }
  }
  const int64_t last = first + static_cast<int64_t>(events.size()) - 1;
  // The ledger's updated_at is in whole seconds, so most appends find it current already. SQLite
  // rewrites the entries of every index holding an assigned column even when its value stays the
  // same, and two ledger indexes hold updated_at: the first statement leaves it alone when it is
  // current, and only otherwise does the second assign it. The row ends as the one statement
  // "SET last_seq = ?2, updated_at = ?3" would leave it.
  {
    auto mirror_seq = TRY(conn.cached("UPDATE agent_run_ledger SET last_seq = ?2 WHERE run_id = ?1 AND updated_at = ?3"));
    TRY(mirror_seq->bind_all(run_id, last, now));
    if (TRY(mirror_seq->run()) > 0) return first;
  }
  {
    auto mirror = TRY(conn.cached("UPDATE agent_run_ledger SET last_seq = ?2, updated_at = ?3 WHERE run_id = ?1"));
    TRY(mirror->bind_all(run_id, last, now));
    TRY(mirror->run());
  }
  return first;
}

Result<int64_t> append_agent_run_event(Tx& tx, std::string_view run_id, std::string_view assistant_node_id,
                                       std::string_view event_type, const std::optional<std::string>& status,
                                       const std::optional<std::string>& phase, std::string_view payload) {
  const JournalAppend event{event_type, status, phase, payload};
  return append_agent_run_events(tx, run_id, assistant_node_id, std::span(&event, 1));
}

Result<int64_t> append_agent_run_event(Store& store, std::string_view run_id, std::string_view assistant_node_id,
                                       std::string_view event_type, const std::optional<std::string>& status,
                                       const std::optional<std::string>& phase, std::string_view payload) {
  return store.write_grouped([&](Tx& tx) {
    return append_agent_run_event(tx, run_id, assistant_node_id, event_type, status, phase, payload);
  });
}

Result<std::vector<AgentRunJournalEvent>> list_agent_run_events_after(ReadTx& tx, std::string_view run_id,
                                                                    int64_t after_seq) {
  auto stmt = TRY(tx.conn().cached(std::string("SELECT ") + kJournalColumns +
                                   " FROM agent_run_events WHERE run_id = ?1 AND seq > ?2 ORDER BY seq ASC"));
  TRY(stmt->bind_all(run_id, after_seq));
  std::vector<AgentRunJournalEvent> rows;
  while (TRY(stmt->step())) {
    auto event = row_or_skip(tx, "agent_run_events", row_key_text(*stmt, 0) + " seq " + row_key_text(*stmt, 2),
                             read_journal_row(*stmt));
    if (!event) continue;
    tool_output::sanitize_serialized_tool_outputs_in_place(event->payload);
    rows.push_back(std::move(*event));
  }
  return rows;
}

}  // namespace journal
}  // namespace db
