/*
 * Turns one loosely written JSON candidate into a scored draft. parse_insight_candidate reads the
 * texts first, then six scores through json_score_field, lowers some of them for weak wording or
 * support, and derives the priority and the gate result from the lowered values. The exploration
 * and the payload come last, because the first consumes the candidate and the second copies the
 * finished draft fields. No state is shared between calls.
 */
#include "sync/insight_reader.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "common/ascii_case.h"
#include "common/ids.h"
#include "common/json_members.h"
#include "common/time_format.h"
#include "common/utf8.h"

namespace insights {

using common::Json;

namespace {

using common::member;

// Matched exactly, case included; parse_insight_candidate replaces a kind that is not listed with
// "hypothesis".
constexpr std::array<std::string_view, 8> kKinds = {"kb",     "meta",       "risk",        "doubt",
                                                    "memory", "hypothesis", "association", "opportunity"};
// Keep these in lower-case ASCII: is_generic lowers the claim before searching, so a phrase with a
// capital would never match.
constexpr std::array<std::string_view, 7> kGenericPhrases = {
    "consider tradeoffs", "think about", "it may be useful", "you could consider", "keep in mind", "best practice",
    "be careful"};
constexpr std::string_view kPassedReason = "Validated as novel, relevant, actionable, and timely.";
constexpr std::string_view kQuietReason = "Saved quietly because it did not clear the attention gate.";

// The first key holding text, trimmed; blank text ends the search as missing.
std::optional<std::string> text_field(const Json& candidate, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* value = member(candidate, key);
    // A value of another type is skipped, but blank text is not: {"claim": 5, "content": "x"}
    // gives "x", while {"claim": " ", "content": "x"} gives none.
    if (!value || !value->is_string()) continue;
    std::string_view trimmed = common::utf8::trim(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// The number of pieces left when text is split at Unicode white space.
size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    // Steps over a whole UTF-8 character, so a multi-byte space is tested in one piece. A word is
    // counted at its first character, so "a  b" with two spaces counts as 2.
    i = common::utf8::ceil_char_boundary(text, i + 1);
    std::string_view piece = text.substr(start, i - start);
    const bool space = common::utf8::trim(piece).empty();
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool is_generic(std::string_view claim) {
  const std::string lowered = common::ascii_lower(claim);
  return std::any_of(kGenericPhrases.begin(), kGenericPhrases.end(),
                     [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

std::optional<double> finite_number(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// Keeps the key in the record with a null value when there is nothing to store, instead of leaving
// the key out.
Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json or_null(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// The stored candidate record (21 keys). Built member by member in key order, each inserted at the
// end of the map, instead of through nested initializer lists, which build every pair as a
// two-element array first and copy each value into it.
Json candidate_payload(const InsightCandidateDraft& draft, const InsightRunContext& run, Json full_exploration,
                       const std::string& read_at) {
  Json validation = Json::object();
  {
    auto& members = validation.get_ref<Json::object_t&>();
    // Add new keys in sorted position, or the end hint stops saving the search. A key put twice
    // keeps its first value, since emplace_hint does not overwrite.
    auto put = [&](const char* key, Json value) { members.emplace_hint(members.end(), key, std::move(value)); };
    put("actionability", draft.actionability_score);
    put("confidence", draft.confidence);
    put("novelty", draft.novelty_score);
    put("priority", draft.priority);
    put("reason", draft.surface_reason);
    put("relevance", draft.relevance_score);
    put("risk", draft.risk_score);
    put("surface", draft.passes_gate);
    put("timing", draft.timing_score);
  }
  Json payload = Json::object();
  auto& members = payload.get_ref<Json::object_t&>();
  auto put = [&](const char* key, Json value) { members.emplace_hint(members.end(), key, std::move(value)); };
  put("agentKind", draft.agent_kind);
  // Some values are stored under two names. The upsert in insights.cpp reads "agentType",
  // "content" and "reasoning" from this record, so those spellings have to stay.
  put("agentType", draft.agent_kind);
  put("candidateId", draft.id);
  put("claim", draft.claim);
  put("completionTokens", or_null(run.completion_tokens));
  put("content", draft.claim);
  put("createdAt", read_at);
  put("fullExploration", std::move(full_exploration));
  put("id", draft.id);
  put("isLocal", true);
  put("parentNodeId", run.parent_node_id);
  put("promptTokens", or_null(run.prompt_tokens));
  put("rationale", or_null(draft.rationale));
  put("reasoning", or_null(draft.rationale));
  put("sourceRunNodeId", run.source_run_node_id);
  put("sourceWorkspaceId", run.workspace_id);
  put("totalTokens", or_null(run.total_tokens));
  put("triggerClass", run.trigger_class);
  put("triggerReason", run.trigger_reason);
  put("updatedAt", read_at);
  put("validationResults", std::move(validation));
  return payload;
}

}  // namespace

double unit_clamp(double v) {
  // Tested first because std::clamp would hand NaN back unchanged, and every later comparison with
  // it would be false.
  if (std::isnan(v)) return 0.5;
  return std::clamp(v, 0.0, 1.0);
}

double json_score_field(const Json& candidate, const std::array<std::string_view, 3>& keys, double fallback) {
  const Json* nested = member(candidate, "validationResults");
  if (!nested) nested = member(candidate, "validation");
  // An early key in the nested record beats a later key on the candidate: for {"noveltyScore":
  // 0.9, "validation": {"novelty": 0.7}} the key "novelty" finds 0.7 first. A score on another
  // scale, such as 85, clamps to 1. The fallback is returned unclamped.
  for (auto key : keys) {
    if (auto top = finite_number(member(candidate, key))) return unit_clamp(*top);
    if (nested)
      if (auto inner = finite_number(member(*nested, key))) return unit_clamp(*inner);
  }
  return fallback;
}

std::optional<InsightCandidateDraft> parse_insight_candidate(const InsightRunContext& run, Json candidate,
                                                             const common::Clock& clock) {
  auto claim = text_field(candidate, {"claim", "content", "title", "insight"});
  if (!claim) return std::nullopt;
  InsightCandidateDraft draft;
  draft.claim = std::move(*claim);
  draft.rationale = text_field(candidate, {"rationale", "reasoning", "why", "surfaceReason"});
  draft.agent_kind = text_field(candidate, {"agentKind", "agentType", "strategy", "type"}).value_or("hypothesis");
  if (std::find(kKinds.begin(), kKinds.end(), draft.agent_kind) == kKinds.end()) draft.agent_kind = "hypothesis";

  double novelty = json_score_field(candidate, {"novelty", "noveltyScore", "novelty_score"}, 0.55);
  double relevance = json_score_field(candidate, {"relevance", "relevanceScore", "relevance_score"}, 0.55);
  double actionability =
      json_score_field(candidate, {"actionability", "actionabilityScore", "actionability_score"}, 0.5);
  double risk = json_score_field(candidate, {"risk", "riskScore", "risk_score"}, 0.35);
  double timing = json_score_field(candidate, {"timing", "timingScore", "timing_score"}, 0.5);
  double confidence = json_score_field(candidate, {"confidence", "confidenceScore", "confidence_score"}, 0.55);

  // With the default scores a claim of three words drops to relevance 0.40 and actionability 0.30,
  // both under the gate's limits of 0.5 and 0.42.
  if (word_count(draft.claim) < 5) {
    relevance = unit_clamp(relevance - 0.15);
    actionability = unit_clamp(actionability - 0.2);
  }
  // Adds to the penalty above: a claim both short and generic loses 0.4 actionability in total,
  // though never going below 0.
  if (is_generic(draft.claim)) {
    novelty = unit_clamp(novelty - 0.25);
    actionability = unit_clamp(actionability - 0.2);
  }
  const auto evidence = text_field(candidate, {"fullExploration", "analysis", "evidence", "support"});
  // Eight words in either the rationale or the evidence count as support. Its absence matters only
  // above risk 0.55: at risk 0.6, an unsupported confidence of 0.6 falls to 0.45 and misses the
  // gate.
  const bool supported = (draft.rationale && word_count(*draft.rationale) >= 8) || (evidence && word_count(*evidence) >= 8);
  if (!supported && risk > 0.55) confidence = unit_clamp(confidence - 0.15);

  // The mean of five scores less a quarter of the risk. With all defaults and no penalty that is
  // 2.65 / 5 - 0.0875 = 0.4425, so such a candidate meets each single limit below but fails on
  // priority 0.48.
  const double priority = unit_clamp((relevance + novelty + actionability + timing + confidence) / 5 + risk * -0.25);
  const bool passes = relevance >= 0.5 && novelty >= 0.45 && timing >= 0.45 && actionability >= 0.42 && risk <= 0.75 &&
                      confidence >= 0.5 && priority >= 0.48;
  // The candidate's own reason wins whatever the gate decided; the fixed texts just fill the gap.
  draft.surface_reason =
      text_field(candidate, {"surfaceReason", "reason", "whyNow"}).value_or(std::string(passes ? kPassedReason : kQuietReason));
  // A fresh id only when the candidate names none.
  auto named_id = text_field(candidate, {"id", "candidateId", "candidate_id"});
  draft.id = named_id ? std::move(*named_id) : common::new_uuid_v4();

  // An exploration the candidate brings is kept as it is, whatever its type. Otherwise one is
  // built from the evidence, or failing that the rationale, with the whole candidate under "raw".
  if (const Json* exploration = member(candidate, "exploration")) {
    draft.exploration = *exploration;
  } else {
    Json analysis = evidence ? Json(*evidence) : draft.rationale ? Json(*draft.rationale) : Json(nullptr);
    // Nothing reads the candidate past this point, so it moves into the exploration uncopied.
    draft.exploration = Json::object();
    auto& members = draft.exploration.get_ref<Json::object_t&>();
    members.emplace("analysis", std::move(analysis));
    members.emplace("raw", std::move(candidate));
  }
  const Json* analysis = member(draft.exploration, "analysis");
  // Text alone is carried into the payload; an analysis that is an object or a list becomes null
  // there but stays in the exploration.
  Json full_exploration = analysis && analysis->is_string() ? *analysis : Json(nullptr);
  const std::string read_at = common::rfc3339_millis(clock.now_unix_millis());

  draft.novelty_score = novelty;
  draft.relevance_score = relevance;
  draft.actionability_score = actionability;
  draft.risk_score = risk;
  draft.timing_score = timing;
  draft.confidence = confidence;
  draft.priority = priority;
  draft.passes_gate = passes;
  // Must follow the assignments above: candidate_payload reads scores, id and reason from the
  // draft, and a field set later would be missing from the stored record.
  draft.payload = candidate_payload(draft, run, std::move(full_exploration), read_at);
  return draft;
}

}  // namespace insights
