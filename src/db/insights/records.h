// Records of the insight tables that cross to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_fields.h"

namespace db {

// One open surfaced insight as the page lists it (JSON keys camelCase in this order; every key
// present, null when absent). payload is JSON text: the local insight's, else its candidate's.
struct LocalInsightRow {
  std::string insight_id;
  std::string workspace_id;
  std::string payload;
  std::string sync_status;  // "local_only" or "persisted"
  std::string created_at;
  std::string updated_at;
  std::optional<int64_t> server_ack_at;
  int64_t retry_attempt = 0;
  std::optional<int64_t> next_retry_at;
  std::optional<std::string> last_upload_error;
};
constexpr auto describe(json_read::Tag<LocalInsightRow>) {
  using json_fields::field;
  using R = LocalInsightRow;
  return json_fields::record<R>({.name = "LocalInsightRow", .module_path = "db"}, field<"insight_id">(&R::insight_id),
                                field<"workspace_id">(&R::workspace_id), field<"payload">(&R::payload),
                                field<"sync_status">(&R::sync_status), field<"created_at">(&R::created_at),
                                field<"updated_at">(&R::updated_at), field<"server_ack_at">(&R::server_ack_at),
                                field<"retry_attempt">(&R::retry_attempt), field<"next_retry_at">(&R::next_retry_at),
                                field<"last_upload_error">(&R::last_upload_error));
}

// One candidate of a background insight run (JSON keys camelCase in this order; every key present,
// null when absent). The three surfaced fields belong to its open surfaced insight; explorationJson
// and payload are JSON text.
struct LocalInsightCandidateRow {
  std::string candidate_id;
  std::string workspace_id;
  std::string parent_node_id;
  std::string agent_kind;
  std::string claim;
  std::optional<std::string> rationale;
  std::string status;
  double novelty_score = 0;
  double relevance_score = 0;
  double actionability_score = 0;
  double risk_score = 0;
  double timing_score = 0;
  double confidence = 0;
  std::optional<double> priority;
  std::optional<std::string> surface_reason;
  std::optional<std::string> surfaced_insight_id;
  std::optional<std::string> source_run_node_id;
  std::optional<std::string> exploration_json;
  std::string payload;
  std::string created_at;
  std::string updated_at;
};
constexpr auto describe(json_read::Tag<LocalInsightCandidateRow>) {
  using json_fields::field;
  using R = LocalInsightCandidateRow;
  return json_fields::record<R>(
      {.name = "LocalInsightCandidateRow", .module_path = "db"}, field<"candidate_id">(&R::candidate_id),
      field<"workspace_id">(&R::workspace_id), field<"parent_node_id">(&R::parent_node_id),
      field<"agent_kind">(&R::agent_kind), field<"claim">(&R::claim), field<"rationale">(&R::rationale),
      field<"status">(&R::status), field<"novelty_score">(&R::novelty_score),
      field<"relevance_score">(&R::relevance_score), field<"actionability_score">(&R::actionability_score),
      field<"risk_score">(&R::risk_score), field<"timing_score">(&R::timing_score),
      field<"confidence">(&R::confidence), field<"priority">(&R::priority), field<"surface_reason">(&R::surface_reason),
      field<"surfaced_insight_id">(&R::surfaced_insight_id), field<"source_run_node_id">(&R::source_run_node_id),
      field<"exploration_json">(&R::exploration_json), field<"payload">(&R::payload),
      field<"created_at">(&R::created_at), field<"updated_at">(&R::updated_at));
}
using json_fields::writer::to_json;

}  // namespace db
