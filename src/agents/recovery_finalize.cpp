/*
 * Turns a rebuilt run's own status and commit id into an outcome and reports that outcome as one
 * event. The outcome of the first call is the input of the second, so finalising comes before
 * acknowledging.
 */
#include "agents/recovery_finalize.h"

#include "agents/emit.h"

namespace agents {

Result<RecoveredFinalization> finalize_recovered_snapshot(const app::AppHandle&, AgentRunSnapshot& snapshot) {
  return RecoveredFinalization{snapshot.status, false, snapshot.output_commit_sha, "local-only finalization"};
}

void acknowledge_recovered_finalization(const app::AppHandle& app, const AgentRunSnapshot& snapshot,
                                        const RecoveredFinalization& outcome) {
  // Without a commit the key is still sent, as JSON null, so listeners find the same five keys in
  // every acknowledgement.
  emit_agent_event(app, snapshot.assistant_node_id,
                   common::Json{{"type", "finalize_ack"},
                                {"run_id", snapshot.run_id},
                                {"status", outcome.status},
                                {"persisted", outcome.server_final_persisted},
                                {"output_commit_sha", outcome.output_commit_sha ? common::Json(*outcome.output_commit_sha)
                                                                                : common::Json()}});
}

Status persist_recovered_snapshot(const app::AppHandle&, const AgentRunSnapshot&) { return {}; }

}  // namespace agents
