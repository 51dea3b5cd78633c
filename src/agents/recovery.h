// Repairing runs that outlived their process, from what the store keeps (the run ledger and the
// run journal):
//  - journal recovery: a run whose journal already holds its final event ("stop"/"provider_stop"
//    with a terminal status) but whose ledger never got a terminal status is rebuilt in memory from
//    its journal and finalised. Runs at start-up and on every watchdog tick.
//  - start-up resume: a Codex, Claude or OpenCode run that was still going when the application
//    stopped is started again in its worktree on its provider thread with "Continue the interrupted
//    run."; one that cannot be is parked in "needs_user_action".
//  - orphans: before both, the process groups a previous instance of the data folder left running
//    for a run (of any state, or in the worktree of one not yet cleaned up) are stopped, so a
//    crashed app's adapter (or a git it ran there) does not keep working beside a recovered or
//    resumed run, in a worktree parked for inspection, or on after its run has finished.
//  - interrupted clean-ups: a run finalised before the instance ended but whose clean-up did not
//    complete is cleaned up, and its acknowledgement journalled unless it was already.
// A run whose node has a live child in this process is never touched. These repairs assume that
// the instance that left the runs is gone: only the holder of the data folder's lock runs them.
// Each works with the store and run registry it is handed (deps); without a store each fails with
// "The local store is not available.", and without a registry no node counts as having a child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/run_deps.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "db/journal/records.h"
#include "db/ledger/records.h"

namespace agents {

inline constexpr std::string_view kResumePrompt = "Continue the interrupted run.";
inline constexpr std::string_view kRecoveryFinalizationFailedReason =
    "Recovered terminal journal, but native finalization failed; cleanup is blocked.";
inline constexpr std::string_view kResumeFailedReason =
    "App restarted before this run reached a terminal state, and automatic provider-thread resume failed.";
inline constexpr std::string_view kRecoveryCleanupDetail = "cleanup_after_terminal_journal_recovery";
inline constexpr std::string_view kInterruptedCleanupDetail = "cleanup_after_interrupted_cleanup";

// Returns the number of runs finalised; a failed candidate list, node or journal read, or ledger
// finalisation mark ends the pass with its error (runs handled before stay handled).
Result<uint64_t> recover_terminal_agent_runs_from_journal(const app::AppHandle& app, const RunDeps& deps);

// Returns the number of runs spawned again; a failed candidate list, node or journal read, resume
// mark or journal append ends the pass with its error; without a registry: "The agent run registry is
// not available.".
Result<uint64_t> resume_interrupted_agent_runs_on_startup(const app::AppHandle& app, const RunDeps& deps);

// Stops (TERM, 2 s, KILL) each process group one of whose processes carries the mark of a gone
// instance of the data folder data_dir (QUILLBAY_INSTANCE: an instance of that folder that is no
// longer running) and either the id (QUILLBAY_RUN_ID) of a run of this store, whatever its state,
// wherever it works, or no run id while it works inside the worktree of a run whose clean-up has
// not completed. Only a run whose worktree path is the node's own agent worktree path counts: as
// its repository places it, or, where the repository is no longer found where the ledger says
// (moved or renamed), as the managed layout places it (<base>/<key>/nodes/<node>); and only a
// worktree as git made it there below the managed root is looked into (without the repository: a
// folder there reached without a link). A process whose mark names no data folder (left by an
// earlier version) is stopped only while it works inside such a worktree, checked by its
// repository, and carries that run's id or none. Never this process's own group, a run with a live
// child here, or a process of another data folder's instances.
// Logs "[AGENT_RECOVERY] event=orphan_process_group_stopped node_id={} pid={}" and returns the
// number of groups stopped (none when data_dir cannot be read).
Result<uint64_t> stop_orphaned_run_process_groups(const RunDeps& deps, const std::filesystem::path& data_dir);

// Finishes the clean-up of each run that was finalised (terminal status and stored acknowledgement,
// not parked) but whose clean-up never completed, and emits its "finalize_ack" when the journal
// holds none yet. Returns the number of runs handled; a failed listing or store read ends the pass.
Result<uint64_t> finish_interrupted_cleanups(const app::AppHandle& app, const RunDeps& deps);

// ---- Pieces, exposed for their tests ------------------------------------------------------------

// A copy of the payload's "execution_data" object; an empty object when the payload is absent, not
// JSON, or has no object there.
common::Json execution_data_from_local_payload(const std::optional<std::string>& payload);

// Makes execution_data an object and fills "workspace_id" / "parentId" from the given values when
// it has no workspace id / parent id of either spelling and the value is not blank (stored as is).
void ensure_context_recovery_fields(common::Json& execution_data, const std::optional<std::string>& workspace_id,
                                    const std::optional<std::string>& parent_id);

// payload[key] when a non-blank string, else payload["meta"][key]; untrimmed.
std::optional<std::string> string_from_event_payload(const common::Json& payload, std::string_view key);

// The newest journal event (whose payload parses) naming one of keys, tried in order; else the
// keys under the execution data's "meta".
std::optional<std::string> latest_provider_arg_value(const std::vector<db::AgentRunJournalEvent>& events,
                                                     const common::Json& execution_data,
                                                     std::initializer_list<std::string_view> keys);

// The provider thread to resume: the newest event with a non-blank "provider_thread_id" (payload
// or its "meta") or top-level "session_id", the first winning within one event; else the execution
// data's meta "provider_thread_id", else "agent_session_id".
std::optional<std::string> provider_thread_id_for_resume(const std::vector<db::AgentRunJournalEvent>& events,
                                                         const common::Json& execution_data);

// The resumed run's arguments: model, effort ("--effort" for claude, else "--reasoning-effort")
// and permission-mode pairs when recorded, then the resume strategy, the thread, the node and the
// prompt.
std::vector<std::string> resume_arguments(std::string_view agent_type,
                                          const std::vector<db::AgentRunJournalEvent>& events,
                                          const common::Json& execution_data, std::string_view provider_thread_id,
                                          std::string_view assistant_node_id);

}  // namespace agents
