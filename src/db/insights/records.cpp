/*
 * Turns the listed insight and candidate rows into JSON objects for the page, one assignment per
 * key. Optional fields pass through or_null, so a missing value still leaves its key in the
 * object.
 */
#include "db/insights/records.h"

namespace db {

using common::or_null;

common::OrderedJson to_json(const LocalInsightRow& row) {
  // The ordered object keeps insertion order, so the order of these assignments is the order of
  // the keys.
  common::OrderedJson out = common::OrderedJson::object();
  out["insightId"] = row.insight_id;
  out["workspaceId"] = row.workspace_id;
  // Goes out as a string holding JSON text, not as a nested object, so the reader has to parse it
  // separately.
  out["payload"] = row.payload;
  out["syncStatus"] = row.sync_status;
  out["createdAt"] = row.created_at;
  out["updatedAt"] = row.updated_at;
  out["serverAckAt"] = or_null(row.server_ack_at);
  out["retryAttempt"] = row.retry_attempt;
  out["nextRetryAt"] = or_null(row.next_retry_at);
  out["lastUploadError"] = or_null(row.last_upload_error);
  return out;
}

common::OrderedJson to_json(const LocalInsightCandidateRow& row) {
  common::OrderedJson out = common::OrderedJson::object();
  out["candidateId"] = row.candidate_id;
  out["workspaceId"] = row.workspace_id;
  out["parentNodeId"] = row.parent_node_id;
  out["agentKind"] = row.agent_kind;
  out["claim"] = row.claim;
  out["rationale"] = or_null(row.rationale);
  out["status"] = row.status;
  out["noveltyScore"] = row.novelty_score;
  out["relevanceScore"] = row.relevance_score;
  out["actionabilityScore"] = row.actionability_score;
  out["riskScore"] = row.risk_score;
  out["timingScore"] = row.timing_score;
  out["confidence"] = row.confidence;
  out["priority"] = or_null(row.priority);
  out["surfaceReason"] = or_null(row.surface_reason);
  out["surfacedInsightId"] = or_null(row.surfaced_insight_id);
  out["sourceRunNodeId"] = or_null(row.source_run_node_id);
  // Also JSON text inside a string, or null without an exploration.
  out["explorationJson"] = or_null(row.exploration_json);
  out["payload"] = row.payload;
  out["createdAt"] = row.created_at;
  out["updatedAt"] = row.updated_at;
  return out;
}

}  // namespace db
