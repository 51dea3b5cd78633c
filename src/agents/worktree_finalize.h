// The durable work of finalising one run from its snapshot: the worktree commit (or the AI-merge
// commit), its record, the final assistant node, then the insight records of an insight run or the
// terminal sync event of an ordinary one, and the stored acknowledgement. Any error ends it at once
// with its text; the driver (finalize.h) then parks the run for the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/finalize.h"
#include "agents/run_services.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "db/store.h"

namespace agents {

// The acknowledgement of one finalisation.
struct FinalizeAckPayload {
  std::string run_id;
  std::string status;
  bool persisted = false;
  std::optional<std::string> output_commit_sha;
  std::optional<std::string> base_commit_sha;
  bool commit_created = false;
  std::optional<std::string> landing_warning;
};

struct FinalizeOutcome {
  FinalizeAckPayload ack;
  // "queued for background sync", "local-only finalization", "insight records queued for
  // background sync" or "local-only insight finalization".
  std::string sync_note;
  // Nothing has to reach the server (no cloud backup).
  bool server_final_persisted = false;
};

// Works in the store, with the run services, and emits its progress with the deps its caller
// holds (a run's supervision, the recovery pass); deps.store must be set.
Result<FinalizeOutcome> finalize_run_snapshot(const app::AppHandle& app, const RunDeps& deps,
                                              AgentRunSnapshot& snapshot);

// {"runId", "status", "persisted", "outputCommitSha", "baseCommitSha", "commitCreated",
// "landingWarning"} in that order, absent values null.
common::OrderedJson stored_ack_json(const FinalizeAckPayload& ack);
// The acknowledgement stored_ack_json wrote (as text); none when it does not read as one.
std::optional<FinalizeAckPayload> ack_from_stored_json(std::string_view text);
// The "finalize_ack" event with snake_case keys.
common::Json ack_event(const FinalizeAckPayload& ack);

void emit_finalize_progress(const app::AppHandle& app, const RunDeps& deps, std::string_view node_id,
                            std::string_view phase, std::string_view message);
// Emitted with the store and run registry the caller holds.
void emit_finalize_ack(const app::AppHandle& app, const RunDeps& deps, std::string_view node_id,
                       const FinalizeAckPayload& ack);
// Session key-value "finalize_ack" of the node; a failure is logged.
void store_finalize_ack(db::Store& store, std::string_view node_id, const FinalizeAckPayload& ack);

// The candidates an insight run wrote in its final text: the JSON of the whole text, else of the
// span from the first "[" (or "{") to the last "]" (or "}"); an array's elements, or an object's
// "candidates" (else "insights") array; at most 8.
std::vector<common::Json> insight_candidates_for_snapshot(std::string_view content);

}  // namespace agents
