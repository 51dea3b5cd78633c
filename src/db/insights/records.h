// Records of the insight tables that cross to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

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
common::OrderedJson to_json(const LocalInsightRow& row);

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
common::OrderedJson to_json(const LocalInsightCandidateRow& row);

}  // namespace db
