// Insights: local insights (`local_insights`), short findings about a workspace each attached to one
// graph node, with the reactions to them (`insight_feedback`); and what background insight runs
// leave behind: an observation per run (`background_observations`), the scored candidates
// (`insight_candidates`) with their explorations (`insight_explorations`), and the candidates
// surfaced to the user (`surfaced_insights`). A surfaced insight, its candidate and the local
// insight that mirrors it share one id.
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/insights/records.h"
#include "db/tx.h"

namespace db::insights {

// The stored payload texts of the workspace's active, live insights, oldest local write first.
Result<std::vector<std::string>> list_active_insight_payloads(ReadTx& tx, std::string_view workspace_id);

// Records the server's acceptance of an insight event: server_ack_at = the current second as text,
// updated_at = the millisecond-shaped time text. A missing insight changes nothing.
Status mark_local_insight_persisted(Tx& tx, std::string_view insight_id);

// ---- Local insights ----------------------------------------------------------------------------

// One local insight as its payload projects it.
struct LocalInsightWrite {
  std::string id;
  std::string workspace_id;
  std::string agent_type;
  bool is_local = true;
  std::string content;  // trimmed
  std::optional<std::string> full_exploration, reasoning, source_workspace_id, source_file_id;
  std::string parent_node_id;  // trimmed
  std::optional<std::string> source_run_node_id;
  std::optional<std::string> validation_results_json;
  std::string payload_json;  // as the caller passed it
  std::optional<std::string> created_at;  // the payload's; none: now
};
// Inserts the insight, or replaces an existing one in place: active again and not deleted, with
// every projected column, the payload and both update times new; created_at and server_ack_at
// stay (a new row: created_at from the payload, else now).
Status upsert_local_insight_row(Tx& tx, const LocalInsightWrite& insight);

// The workspace's open surfaced insights whose candidate is surfaced or promoted, each with its
// local insight (when one exists) and the state of its outbox events; highest priority first, then
// the newest update.
Result<std::vector<LocalInsightRow>> list_local_insights(ReadTx& tx, std::string_view workspace_id);

// Dismisses the insight wherever it is recorded in the workspace: the local insight (status
// "dismissed", tombstoned, once), the surfaced insight (dismissed_at, once) and the candidate
// ("dismissed").
Status dismiss_insight(Tx& tx, std::string_view workspace_id, std::string_view insight_id);

// One reaction to an insight, as given.
Status insert_insight_feedback(Tx& tx, std::string_view insight_id, std::string_view action,
                               std::string_view context_json, std::string_view time_text);
// What a reaction stamps on the surfaced insight: "seen" its first sight; "copied" and "expanded"
// also the action time; "promoted" also the promoted node (when given) and the candidate's status.
// Other actions stamp nothing.
Status stamp_insight_feedback(Tx& tx, std::string_view workspace_id, std::string_view insight_id,
                              std::string_view action, const std::optional<std::string>& promoted_node_id,
                              std::string_view time_text);

// ---- Candidates of background insight runs -----------------------------------------------------

// One observation of a completed insight run ("assistant_completed" on its parent node).
Status insert_background_observation(Tx& tx, std::string_view workspace_id, std::string_view source_node_id,
                                     std::string_view summary, std::string_view time_text);
// The open surfaced insights of the workspace about the parent node.
Result<int64_t> count_open_surfaced_insights(ReadTx& tx, std::string_view workspace_id,
                                             std::string_view parent_node_id);

// One scored candidate as stored.
struct InsightCandidateWrite {
  std::string id;
  std::string workspace_id;
  std::string parent_node_id;
  std::string agent_kind;
  std::string claim;
  std::optional<std::string> rationale;
  std::string status;  // "surfaced", "validated" or "archived"
  double novelty_score, relevance_score, actionability_score, risk_score, timing_score, confidence;
  std::string source_run_node_id;
  std::string payload_json;
  std::string time_text;
};
// Inserts the candidate, or replaces every column of an existing one but its created_at (and
// clears its tombstone).
Status upsert_insight_candidate(Tx& tx, const InsightCandidateWrite& candidate);
// Adds the candidate's exploration of this run ("initial_private_exploration").
Status insert_insight_exploration(Tx& tx, std::string_view candidate_id, std::string_view run_node_id,
                                  std::string_view content_json, std::string_view time_text);
// Surfaces the candidate (the surfaced insight shares its id), or reopens its surfaced insight with
// the new reason, priority and time (seen, acted and promoted stamps kept).
Status surface_insight_candidate(Tx& tx, std::string_view candidate_id, std::string_view workspace_id,
                                 std::string_view surface_reason, double priority, std::string_view time_text);
// The workspace's candidates that are neither dismissed nor deleted, with their open surfaced
// insight and latest exploration: surfaced, validated, promoted, seed, then the rest; by priority
// (the open insight's, else the candidate's own), highest first; the newest update first.
Result<std::vector<LocalInsightCandidateRow>> list_local_insight_candidates(ReadTx& tx, std::string_view workspace_id);

}  // namespace db::insights
