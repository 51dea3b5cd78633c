#include "agents/recovery_finalize.h"

#include "agents/node_snapshot.h"

namespace agents {

Result<RecoveredFinalization> finalize_recovered_snapshot(const app::AppHandle& app, AgentRunSnapshot& snapshot) {
  FinalizeOutcome outcome = TRY(finalize_run_snapshot(app, snapshot));
  return RecoveredFinalization{outcome.ack.status, outcome.server_final_persisted, outcome.ack.output_commit_sha,
                               outcome.sync_note, outcome.ack};
}

void acknowledge_recovered_finalization(const app::AppHandle& app, const AgentRunSnapshot& snapshot,
                                        const RecoveredFinalization& outcome) {
  emit_finalize_ack(app, snapshot.assistant_node_id, outcome.ack);
}

Status persist_recovered_snapshot(const app::AppHandle& app, const AgentRunSnapshot& snapshot) {
  return persist_local_node_snapshot(app, snapshot);
}

}  // namespace agents
