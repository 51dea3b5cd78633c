// The states of an agent run in the run ledger: its status and its finer phase, with the one
// mapping to the texts stored in agent_run_ledger.status and .phase (and shown to the page).
//
// Code sets a state through these enums only. Rows read back keep the stored text as it is (a file
// written by another version may hold a text this one does not know); run_status_from_text and
// run_phase_from_text give the enum when there is one.
#pragma once

#include <optional>
#include <string_view>

namespace db {

enum class RunStatus {
  accepted,
  preparing_worktree,
  spawning,
  running,
  finalizing,
  needs_user_action,
  // The terminal statuses.
  completed,
  failed,
  cancelled,
  error,
  failed_setup,
  failed_spawn,
  failed_runtime,
  failed_finalization,
};

enum class RunPhase {
  accepted,
  preparing_worktree,
  spawning,
  running,
  resuming_provider_thread,
  timed_out,
  finalizing_stream,
  finalizing_git,
  finalizing_recovered_terminal_journal,
  persisting_final,
  terminal,
  cleaning,
  cleaned,
  failed_setup,
  failed_spawn,
  failed_finalization,
  needs_user_action,
};

// The stored text: the enumerator's name ("failed_setup", "resuming_provider_thread", ...).
std::string_view to_text(RunStatus status);
std::string_view to_text(RunPhase phase);

std::optional<RunStatus> run_status_from_text(std::string_view text);
std::optional<RunPhase> run_phase_from_text(std::string_view text);

// "completed", "failed", "cancelled", "error", "failed_setup", "failed_spawn", "failed_runtime",
// "failed_finalization".
bool is_terminal(RunStatus status);
// The same test on a status text, compared exactly: "Completed" or " completed" is not terminal.
bool is_terminal(std::string_view status);
// Admitted and not yet ended: "accepted", "preparing_worktree", "spawning", "running",
// "finalizing". A run parked for the user ("needs_user_action") or ended is not.
bool is_unfinished(RunStatus status);

}  // namespace db
