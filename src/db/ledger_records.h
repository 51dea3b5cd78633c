// Records of the store's ledger tables: the run ledger (`agent_run_ledger`) and the run event
// journal (`agent_run_events`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"

namespace db {

// One row of agent_run_ledger: the durable state of one agent run. Fields in column order.
struct AgentRunLedgerRow {
  std::string run_id;
  std::optional<std::string> user_node_id;
  std::string assistant_node_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> repo_path;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch_name;
  std::optional<std::string> parent_commit;
  std::optional<int64_t> pid;
  std::optional<std::string> agent_type;
  std::string status;
  std::string phase;
  int64_t last_seq = 0;
  int64_t started_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> terminal_status;
  int64_t finalize_attempt_count = 0;
  int64_t cleanup_attempt_count = 0;
  bool server_start_persisted = false;
  bool server_final_persisted = false;
  std::optional<std::string> output_commit_sha;
  std::optional<std::string> failure_reason;
  std::optional<std::string> needs_user_action_reason;
  bool cleanup_completed = false;
  std::optional<std::string> login_profile_id;
};

// The page's form: camelCase keys in field order, every key present, absent values null.
common::OrderedJson to_ordered_json(const AgentRunLedgerRow& row);

// What admission and the upsert write. Absent optional fields keep the stored value on update.
struct AgentRunLedgerUpsert {
  std::string run_id;
  std::optional<std::string> user_node_id;
  std::string assistant_node_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> repo_path;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch_name;
  std::optional<std::string> parent_commit;
  std::optional<int64_t> pid;
  std::optional<std::string> agent_type;
  std::string status;
  std::string phase;
  std::optional<std::string> login_profile_id;
};

// Admission wrote the run's ledger row and its first journal event.
struct Admitted {};
// The run id already had a row for the same assistant node; nothing was written.
struct AlreadyAdmitted {
  std::optional<int64_t> pid;
  std::string status;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch_name;
};
using AgentRunAdmission = std::variant<Admitted, AlreadyAdmitted>;

// One row of agent_run_events. The payload is the stored JSON text, with over-long tool outputs
// bounded when it was read for replay.
struct AgentRunJournalEvent {
  std::string run_id;
  std::string assistant_node_id;
  int64_t seq = 0;
  std::string event_type;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::string payload;
  int64_t timestamp = 0;
};

// The page's form; "payload" stays a JSON string holding the event's text.
common::OrderedJson to_ordered_json(const AgentRunJournalEvent& event);

}  // namespace db
