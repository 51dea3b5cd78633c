// Turning a run that has ended into durable results, exactly once.
//
// finalize_run_state_if_ready is called by the run's output reader after it forwarded a "stop" or
// "provider_stop" event and by its exit handler after the child ended. The run state's `finalized`
// flag lets only the first call finalise; a later call (or one overlapping a running attempt) only
// reports the terminal status. A failed attempt clears the flag so that a later call tries again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/run_deps.h"
#include "agents/run_state.h"
#include "app/app_handle.h"
#include "common/json.h"

namespace agents {

// A terminal run's state detached from its live state, so the long git and store work runs without
// holding the run's lock.
struct AgentRunSnapshot {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> total_tokens;
  std::string assistant_node_id;
  std::string run_id;
  std::string status;
  std::string content;
  std::optional<std::string> output_commit_sha;
  std::optional<std::string> git_branch_name;
  std::optional<std::string> repo_path;
  std::optional<std::string> parent_commit;
  std::optional<std::string> author_name;
  std::optional<std::string> auth_user_id;
  common::Json execution_data = common::Json::object();
  // How the snapshot took the run's text: its final content (else its streamed text), and whether a
  // standard-error summary item was added at the timeline's end. A failed attempt gives them back.
  bool content_was_final = false;
  bool timeline_summary_added = false;
};

// Who asks for the finalisation: the output reader (the child may still be running) or the exit
// handler (the child has ended).
enum class FinalizeCaller { output_reader, exit_waiter };

inline constexpr std::string_view kFinalizationBlockedReason =
    "Native finalization failed before durable server finalization; cleanup is blocked.";

// Finalises the node's run unless it was finalised already: the durable work (worktree_finalize.h),
// then the ledger's final status, the guarded clean-up and the "finalize_ack" event. Called by the
// output reader, the clean-up and the acknowledgement wait for the child's exit (the exit handler
// runs them through run_work_left_for_exit). A failed attempt saves the node, parks the run in
// "needs_user_action" with kFinalizationBlockedReason, keeps the worktree and sends no
// acknowledgement. Once the application shuts down no finalisation starts, and one that fails
// then records nothing (the shutdown ended its git): the next start finalises the run from its
// journal. Returns the run's terminal status, or none when no live run state is registered for the
// node or the finalisation was left for the next start. Never fails: errors are logged.
// The run's supervision hands over the run registry and store it holds from the run's start
// (run_deps.h).
std::optional<std::string> finalize_run_state_if_ready(const app::AppHandle& app, const RunDeps& deps,
                                                       std::string_view assistant_node_id, FinalizeCaller caller);

// The exit handler: runs what a finalisation on the output reader left for the child's exit.
void run_work_left_for_exit(AgentState& registry, std::string_view assistant_node_id);

// With the run state's lock held: none when it is finalised already; otherwise sets `finalized`
// (and the terminal status, "cancelled" after a stop request, else "failed", when it had none) and
// returns the snapshot. The state's text (or final content) and timeline move into the snapshot:
// they are held once, and the state no longer holds them.
std::optional<AgentRunSnapshot> build_finalize_snapshot(AgentRunState& state, std::string_view assistant_node_id,
                                                        int64_t now_unix_millis);

// With the run state's lock held, after a failed attempt: clears `finalized` and puts the text and
// timeline the snapshot took back into the state (before whatever was folded since), so that the
// next attempt builds the same snapshot.
void give_back_finalize_snapshot(AgentRunState& state, AgentRunSnapshot& snapshot);

// The statuses whose snapshot carries a "failure_reason".
bool is_failure_status(std::string_view status);

}  // namespace agents
