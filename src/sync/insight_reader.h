// Reading one candidate idea of a background insight run. Agents write these objects freely, so
// every field has several accepted spellings and a default; the six scores are corrected by fixed
// penalties (a short claim, generic phrasing, thin support), combined into a priority, and the
// attention gate decides whether the candidate may be shown to the user at all. Pure: no store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"

namespace insights {

// One scored candidate.
struct InsightCandidateDraft {
  std::string id;
  std::string agent_kind;  // "kb", "meta", "risk", "doubt", "memory", "hypothesis", "association", "opportunity"
  std::string claim;       // trimmed
  std::string surface_reason;
  std::optional<std::string> rationale;  // trimmed
  common::Json payload;                  // the candidate record stored and, once surfaced, the insight's payload
  common::Json exploration;
  double novelty_score = 0, relevance_score = 0, actionability_score = 0, risk_score = 0, timing_score = 0,
         confidence = 0;  // final scores in [0, 1]
  double priority = 0;
  bool passes_gate = false;
};

// What every candidate of one run is read with.
struct InsightRunContext {
  std::string workspace_id;
  std::string parent_node_id;
  std::string source_run_node_id;
  std::string trigger_class;
  std::string trigger_reason;
  std::optional<int64_t> prompt_tokens, completion_tokens, total_tokens;
};

// 0.5 for NaN, else v clamped to [0, 1].
double unit_clamp(double v);

// A score under the first of the three keys that holds a finite JSON number, on the candidate or,
// for each key before the next, in its nested record ("validationResults" when that key is present
// at all, else "validation"); unit-clamped. fallback when no key gives one (a number written as
// text, or one that is not finite, is none).
double json_score_field(const common::Json& candidate, const std::array<std::string_view, 3>& keys, double fallback);

// The scored candidate, or none when it has no claim ("claim", "content", "title", "insight": the
// first that holds text, trimmed; blank counts as missing). A candidate without an id gets a fresh
// UUID; clock gives the reading time of the payload's "createdAt" and "updatedAt".
std::optional<InsightCandidateDraft> parse_insight_candidate(const InsightRunContext& run, common::Json candidate,
                                                             const common::Clock& clock);

}  // namespace insights
