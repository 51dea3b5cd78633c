// How journal recovery finalises a rebuilt run: the steps a live run's finalisation takes for its
// snapshot, gathered behind three calls so recovery reads as its algorithm.
//
// Today the run's durable result is its ledger status and the telemetry session: the worktree
// commit, the final assistant node and the stored acknowledgement come with the full finalisation
// (worktree_finalize), which these calls forward to once it exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/finalize.h"
#include "app/app_handle.h"
#include "common/result.h"

namespace agents {

struct RecoveredFinalization {
  std::string status;
  bool server_final_persisted = false;
  std::optional<std::string> output_commit_sha;
  // What became of the result: "local-only finalization", "queued for background sync", ...
  std::string sync_note;
};

// Finalises the snapshot (commit, final node, acknowledgement record); the error text on failure.
Result<RecoveredFinalization> finalize_recovered_snapshot(const app::AppHandle& app, AgentRunSnapshot& snapshot);

// Sends the run's "finalize_ack" event.
void acknowledge_recovered_finalization(const app::AppHandle& app, const AgentRunSnapshot& snapshot,
                                        const RecoveredFinalization& outcome);

// Saves the snapshot's execution data on its assistant node after a failed finalisation.
Status persist_recovered_snapshot(const app::AppHandle& app, const AgentRunSnapshot& snapshot);

}  // namespace agents
