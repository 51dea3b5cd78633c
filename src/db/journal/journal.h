// The run event journal (`agent_run_events`): each run's events numbered 1, 2, 3... without gaps,
// the number coming from the journal itself; the ledger's last_seq mirrors it.
//
// Appends are the store's hot path. Through the Store overload they are grouped: appends from many
// threads that arrive together share one transaction (each in its own savepoint), and each caller
// is answered only once its event is committed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/journal/records.h"
#include "db/store.h"
#include "db/tx.h"

namespace db::journal {

// Appends one event under the next sequence number of its run and mirrors it into the ledger's
// last_seq (when the run has a row), inside the caller's transaction. The payload is stored
// unchanged. Returns the new sequence number.
Result<int64_t> append_agent_run_event(Tx& tx, std::string_view run_id, std::string_view assistant_node_id,
                                       std::string_view event_type, const std::optional<std::string>& status,
                                       const std::optional<std::string>& phase, std::string_view payload);

// One event of a batch appended together.
struct JournalAppend {
  std::string_view event_type;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::string_view payload;
};

// Appends the events to the run in order inside the caller's transaction, as one append per event
// would: consecutive numbers from the run's next, the last mirrored into the ledger. The sequence
// lookup and the ledger mirror are paid once for the batch. Returns the first event's number (the
// run's next number when the batch is empty, which writes nothing).
Result<int64_t> append_agent_run_events(Tx& tx, std::string_view run_id, std::string_view assistant_node_id,
                                        std::span<const JournalAppend> events);

// The same as a grouped write of its own (group commit). Another process's write lock is waited
// for up to the busy timeout; then the append fails with SQLite's "database is locked".
Result<int64_t> append_agent_run_event(Store& store, std::string_view run_id, std::string_view assistant_node_id,
                                       std::string_view event_type, const std::optional<std::string>& status,
                                       const std::optional<std::string>& phase, std::string_view payload);

// The run's events with seq > after_seq in ascending order; payloads with tool outputs over the
// bound come back bounded (the stored rows are not changed; a payload that cannot be parsed, too
// deep among them, comes back as stored). All rows or an error.
Result<std::vector<AgentRunJournalEvent>> list_agent_run_events_after(ReadTx& tx, std::string_view run_id,
                                                                    int64_t after_seq);

}  // namespace db::journal
