// Reading candidate ideas of background insight runs: field spellings, kinds, scores, penalties,
// the priority and the attention gate.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/ids.h"
#include "common/json.h"
#include "sync/insight_reader.h"

namespace {

using common::Json;
using insights::InsightCandidateDraft;

const insights::InsightRunContext kRun{"W", "parent", "run-node", "light", "light_assistant_completed", 10, std::nullopt,
                                       -3};
// Five words, nothing generic: no penalty of its own.
const std::string kClaim = "The cache key ignores locale";

std::optional<InsightCandidateDraft> read(const std::string& text) {
  common::ManualClock clock(1'700'000'000'123);
  auto parsed = common::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return insights::parse_insight_candidate(kRun, parsed.value_or(Json()), clock);
}

TEST(InsightReader, FieldsAreReadUnderTheirSpellings) {
  const struct {
    std::string candidate;
    std::optional<std::string> claim;  // none: dropped
    std::string kind = "hypothesis";
    std::optional<std::string> rationale = std::nullopt;
  } cases[] = {
      {R"({"content":" from content "})", "from content"},
      {R"({"claim":7,"title":"from title"})", "from title"},
      {R"({"claim":"  ","content":"not used"})", std::nullopt},
      {R"(["claim"])", std::nullopt},
      {R"("claim")", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"insight":"x","agentKind":" risk "})", "x", "risk"},
      {R"({"insight":"x","agentKind":"Risk"})", "x", "hypothesis"},
      {R"({"insight":"x","agentKind":5,"strategy":"opportunity"})", "x", "opportunity"},
      {R"({"insight":"x","type":"plan"})", "x", "hypothesis"},
      {R"({"insight":"x","why":" because "})", "x", "hypothesis", "because"},
      {R"({"insight":"x","rationale":"","why":"skipped"})", "x", "hypothesis", std::nullopt},
      {"{\"insight\":\"x\",\"surfaceReason\":\"\u3000shown\u3000\"}", "x", "hypothesis", "shown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto draft = read(c.candidate);
    ASSERT_EQ(draft.has_value(), c.claim.has_value());
    if (!draft) continue;
    EXPECT_EQ(draft->claim, *c.claim);
    EXPECT_EQ(draft->agent_kind, c.kind);
    EXPECT_EQ(draft->rationale, c.rationale);
  }
  // "surfaceReason" serves as the rationale and the surface reason alike.
  EXPECT_EQ(read(R"({"claim":"x","surfaceReason":"why now"})")->surface_reason, "why now");
}

TEST(InsightReader, ScoresPenaltiesPriorityAndTheGate) {
  const std::string support = R"("rationale":"one two three four five six seven eight")";
  const struct {
    std::string fields;  // added to {"claim": kClaim, ...}
    const char* score;   // which final score to check
    double value;
    std::optional<bool> passes = std::nullopt;
  } cases[] = {
      {R"("novelty":1.7)", "novelty", 1},
      {R"("novelty":-3)", "novelty", 0},
      {R"("novelty":1)", "novelty", 1},
      {R"("novelty":"0.9")", "novelty", 0.55},
      {R"("novelty":1e999)", "novelty", 0.55},
      {R"("noveltyScore":0.7,"validationResults":{"novelty":0.9})", "novelty", 0.9},
      {R"("validationResults":{"relevance":0.9})", "relevance", 0.9},
      {R"("validationResults":"x","validation":{"relevance":0.9})", "relevance", 0.55},
      {R"("validation":{"relevance_score":0.8})", "relevance", 0.8},
      {R"("confidence_score":0.25)", "confidence", 0.25},
      // Thin support costs confidence only above risk 0.55.
      {R"("risk":0.6,"evidence":"one two three four five six seven")", "confidence", 0.4},
      {R"("risk":0.6,"evidence":"one two three four five six seven eight")", "confidence", 0.55},
      {R"("risk":0.55)", "confidence", 0.55},
      {R"("risk":0.6,)" + support, "confidence", 0.55},
      // All defaults: priority (0.55 + 0.55 + 0.5 + 0.5 + 0.55) / 5 - 0.35 / 4.
      {"\"x\":0", "priority", 0.4425, false},
      {R"("risk":0.75,"relevance":0.8,"novelty":0.8,"actionability":0.8,"timing":0.8,"confidence":0.8)", "risk", 0.75,
       true},
      {R"("risk":0.76,"relevance":0.8,"novelty":0.8,"actionability":0.8,"timing":0.8,"confidence":0.8,)" + support,
       "risk", 0.76, false},
      // priority exactly 0.48: (0.5 + 0.45 + 0.42 + 0.45 + 0.5) / 5 - 0 = 0.464; raise timing to reach 0.48.
      {R"("relevance":0.5,"novelty":0.45,"actionability":0.42,"timing":0.53,"confidence":0.5,"risk":0)", "priority",
       0.48, true},
      {R"("relevance":0.5,"novelty":0.45,"actionability":0.42,"timing":0.52,"confidence":0.5,"risk":0)", "priority",
       0.478, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto draft = read(R"({"claim":")" + kClaim + R"(",)" + c.fields + "}");
    ASSERT_TRUE(draft);
    const std::string score = c.score;
    const double got = score == "novelty"      ? draft->novelty_score
                       : score == "relevance"  ? draft->relevance_score
                       : score == "confidence" ? draft->confidence
                       : score == "risk"       ? draft->risk_score
                                               : draft->priority;
    EXPECT_NEAR(got, c.value, 1e-12);
    if (c.passes) EXPECT_EQ(draft->passes_gate, *c.passes);
  }
}

TEST(InsightReader, ShortAndGenericClaimsArePenalised) {
  auto four_words = read(R"({"claim":"cache ignores the locale"})");
  EXPECT_NEAR(four_words->relevance_score, 0.4, 1e-12);
  EXPECT_NEAR(four_words->actionability_score, 0.3, 1e-12);
  auto generic = read(R"({"claim":"Follow BEST PRACTICE for the cache keys"})");
  EXPECT_NEAR(generic->novelty_score, 0.3, 1e-12);
  EXPECT_NEAR(generic->actionability_score, 0.3, 1e-12);
  EXPECT_NEAR(generic->relevance_score, 0.55, 1e-12);
  // A short vague claim loses actionability twice, clamped at 0.
  auto both = read(R"({"claim":"keep in mind","actionability":0.3})");
  EXPECT_EQ(both->actionability_score, 0);
  // Words are split at any Unicode white space.
  auto spaced = read("{\"claim\":\"one\u2003two\u00a0three\u3000four five\"}");
  EXPECT_NEAR(spaced->relevance_score, 0.55, 1e-12);
}

TEST(InsightReader, IdExplorationAndPayload) {
  const std::string no_id = R"({"claim":")" + kClaim + R"("})";
  auto first = read(no_id), second = read(no_id);
  EXPECT_TRUE(common::is_uuid_text(first->id));
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->exploration, (Json{{"analysis", nullptr}, {"raw", {{"claim", kClaim}}}}));

  auto null_exploration = read(R"({"claim":"x","exploration":null,"evidence":"e"})");
  EXPECT_EQ(null_exploration->exploration, nullptr);
  EXPECT_EQ(null_exploration->payload["fullExploration"], nullptr);
  auto analysed = read(R"({"claim":"x","exploration":{"analysis":" deep "}})");
  EXPECT_EQ(analysed->payload["fullExploration"], " deep ");
  EXPECT_EQ(read(R"({"claim":"x","why":"r"})")->exploration["analysis"], "r");

  auto draft = read(R"({"candidate_id":"c-1","claim":")" + kClaim + R"(","novelty":0.9})");
  EXPECT_EQ(draft->id, "c-1");
  const Json& payload = draft->payload;
  EXPECT_EQ(payload.size(), 21u);
  EXPECT_EQ(payload["id"], "c-1");
  EXPECT_EQ(payload["candidateId"], "c-1");
  EXPECT_EQ(payload["agentType"], "hypothesis");
  EXPECT_EQ(payload["content"], kClaim);
  EXPECT_EQ(payload["rationale"], nullptr);
  EXPECT_EQ(payload["isLocal"], true);
  EXPECT_EQ(payload["sourceWorkspaceId"], "W");
  EXPECT_EQ(payload["parentNodeId"], "parent");
  EXPECT_EQ(payload["sourceRunNodeId"], "run-node");
  EXPECT_EQ(payload["triggerClass"], "light");
  EXPECT_EQ(payload["promptTokens"], 10);
  EXPECT_EQ(payload["completionTokens"], nullptr);
  EXPECT_EQ(payload["totalTokens"], -3);
  EXPECT_EQ(payload["createdAt"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(payload["updatedAt"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(payload["validationResults"]["novelty"], 0.9);
  EXPECT_EQ(payload["validationResults"]["surface"], false);
  EXPECT_EQ(payload["validationResults"]["reason"], "Saved quietly because it did not clear the attention gate.");
  EXPECT_EQ(payload["validationResults"].size(), 9u);
}

}  // namespace
