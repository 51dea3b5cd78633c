// Records of the run ledger (`agent_run_ledger`): one row per agent run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/absolute_path.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "db/ledger/run_state.h"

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
  std::string status;  // as stored; run_status() gives the enum
  std::string phase;   // as stored; run_phase() gives the enum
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

  std::optional<RunStatus> run_status() const { return run_status_from_text(status); }
  std::optional<RunPhase> run_phase() const { return run_phase_from_text(phase); }
  // Whether the row names both its repository and its worktree as absolute paths: recovery and
  // clean-up act only in such a pair, since a relative path would be read against the
  // application's working folder.
  bool names_absolute_worktree() const {
    return repo_path && worktree_path && common::is_absolute_path(*repo_path) &&
           common::is_absolute_path(*worktree_path);
  }
};

// The page's form: camelCase keys in field order, every key present, absent values null.
constexpr auto describe(json_read::Tag<AgentRunLedgerRow>) {
  using json_fields::field;
  using R = AgentRunLedgerRow;
  return json_fields::record<R>(
      {.name = "AgentRunLedgerRow", .module_path = "db"}, field<"run_id">(&R::run_id),
      field<"user_node_id">(&R::user_node_id), field<"assistant_node_id">(&R::assistant_node_id),
      field<"workspace_id">(&R::workspace_id), field<"repo_path">(&R::repo_path),
      field<"worktree_path">(&R::worktree_path), field<"branch_name">(&R::branch_name),
      field<"parent_commit">(&R::parent_commit), field<"pid">(&R::pid), field<"agent_type">(&R::agent_type),
      field<"status">(&R::status), field<"phase">(&R::phase), field<"last_seq">(&R::last_seq),
      field<"started_at">(&R::started_at), field<"updated_at">(&R::updated_at),
      field<"terminal_status">(&R::terminal_status), field<"finalize_attempt_count">(&R::finalize_attempt_count),
      field<"cleanup_attempt_count">(&R::cleanup_attempt_count),
      field<"server_start_persisted">(&R::server_start_persisted),
      field<"server_final_persisted">(&R::server_final_persisted), field<"output_commit_sha">(&R::output_commit_sha),
      field<"failure_reason">(&R::failure_reason), field<"needs_user_action_reason">(&R::needs_user_action_reason),
      field<"cleanup_completed">(&R::cleanup_completed), field<"login_profile_id">(&R::login_profile_id));
}
using json_fields::writer::to_json;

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
  RunStatus status = RunStatus::accepted;
  RunPhase phase = RunPhase::accepted;
  std::optional<std::string> login_profile_id;
};

// Admission wrote the run's ledger row and its first journal event.
struct Admitted {};
// The run id already had a row for the same assistant node; nothing was written.
struct AlreadyAdmitted {
  std::optional<int64_t> pid;
  std::string status;  // as stored
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch_name;
};
using AgentRunAdmission = std::variant<Admitted, AlreadyAdmitted>;

}  // namespace db
