// Local insights: what background insight runs propose and the page shows. A finished insight
// run's candidates are scored (insight_reader.h); at most one per workspace and parent node is
// surfaced at a time and mirrored into a local insight, which the page lists, dismisses and rates.
// Insight changes of a backed-up workspace queue their outbox events in the same transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/insights/records.h"
#include "db/outbox/outbox.h"
#include "db/store.h"
#include "sync/insight_reader.h"

namespace insights {

inline constexpr std::string_view kContentRequired = "Insight content is required.";
inline constexpr std::string_view kParentRequired = "Insight parentNodeId is required.";

// The candidates one completed insight run wrote, with its context.
struct BackgroundInsightRun {
  InsightRunContext context;
  std::optional<std::string> user_id;  // the run's user, passed on to the mirror's outbox event
  std::vector<common::Json> candidates;
  std::string summary;  // the observation's text
};

// Scores the candidates and, when any is readable, records the run's observation, every scored
// candidate with its exploration, and surfaces the best one that passes the attention gate (the
// last of equal priorities) unless the parent node already has an open surfaced insight; the others
// are "validated" (they passed, or their priority is at least 0.4) or "archived". All in one
// transaction; then the surfaced candidate is mirrored into a local insight (mutation id
// "{source run node}:{candidate}"). Answers (candidates stored, insights mirrored); (0, 0) and
// nothing written when no candidate is readable. A failing mirror answers its message; what was
// committed before stays.
Result<std::pair<uint64_t, uint64_t>> persist_background_insight_candidates_for_user(db::Store& store,
                                                                                     BackgroundInsightRun run);

Result<std::vector<db::LocalInsightCandidateRow>> list_local_insight_candidates(db::Store& store,
                                                                              std::string_view workspace_id);

// Stores or replaces the local insight from its payload (a JSON object: "content" and "parentNodeId"
// (else "parent_node_id") required as text, both trimmed) and queues "insight.upsert" in the same
// transaction. Answers the stored outbox row, or the local-only record for a workspace without cloud
// backup. Fails with the JSON reader's text, kContentRequired or kParentRequired, in that order.
Result<db::LocalSyncEventRow> upsert_local_insight_payload_for_user(db::Store& store, std::string_view workspace_id,
                                                                    const std::optional<std::string>& user_id,
                                                                    std::string_view insight_id,
                                                                    std::string_view payload_json,
                                                                    const std::optional<std::string>& mutation_id);

Result<std::vector<db::LocalInsightRow>> list_local_insights(db::Store& store, std::string_view workspace_id);

// Dismisses the insight everywhere it is recorded, records a "dismissed" feedback and queues
// "insight.dismiss", in one transaction; answers the outbox row or the local-only record.
Result<db::LocalSyncEventRow> local_first_dismiss_insight(db::Store& store, std::string_view workspace_id,
                                                          std::string_view current_user_id,
                                                          std::string_view insight_id);

// Records a reaction ("seen", "copied", "ignored", "expanded", "promoted", "dismissed"; anything
// else fails with "Unsupported insight feedback action: {action}" before the store is touched) with
// its context (an object as given, any other JSON value, or text that is not JSON, under "value";
// "workspaceId" and "userId" set from the arguments) and stamps the surfaced insight, in one
// transaction. Feedback stays local.
Status record_local_insight_feedback(db::Store& store, std::string_view workspace_id, std::string_view current_user_id,
                                     std::string_view insight_id, std::string_view action,
                                     const std::optional<std::string>& context_json);

}  // namespace insights
