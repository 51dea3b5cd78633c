// Reading candidate ideas of background insight runs: field spellings, kinds, scores, penalties,
// the priority and the attention gate.
#include <gtest/gtest.h>

#include <limits>

#include "common/clock.h"
#include "common/ids.h"
#include "common/json.h"
#include "sync/insight_reader.h"

namespace {

using common::Json;
using insights::InsightCandidateDraft;

// The token counts are a number, an absent one and a negative one. The payload test expects 10,
// null and -3 back: they are passed on without a sum, a default or a lower bound.
const insights::InsightRunContext kRun{"W", "parent", "run-node", "light", "light_assistant_completed", 10, std::nullopt,
                                       -3};
// Five words, nothing generic: no penalty of its own.
const std::string kClaim = "The cache key ignores locale";

// The fixed clock makes the time stamps predictable, down to the 123 milliseconds that the payload
// test expects. Text that does not parse is reported and replaced by null, so the reader is still
// called and the helper can return.
std::optional<InsightCandidateDraft> read(const std::string& text) {
  common::ManualClock clock(1'700'000'000'123);
  auto parsed = common::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return insights::parse_insight_candidate(kRun, parsed.value_or(Json()), clock);
}

TEST(InsightReader, FieldsAreReadUnderTheirSpellings) {
  // A value of the wrong type is passed over, but a blank text ends the search. So claim 7 gives
  // way to the title, while claim "  " drops the candidate although content is filled in; an empty
  // rationale likewise hides "why". Kinds are trimmed and then matched with their case: " risk "
  // is read as risk, whereas "Risk" and the unknown "plan" fall back to hypothesis.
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
    // Has to be fatal: the checks below read both the draft and the expected claim, which must
    // therefore be present together. Dropped candidates end at the next line.
    ASSERT_EQ(draft.has_value(), c.claim.has_value());
    if (!draft) continue;
    EXPECT_EQ(draft->claim, *c.claim);
    EXPECT_EQ(draft->agent_kind, c.kind);
    EXPECT_EQ(draft->rationale, c.rationale);
  }
  // "surfaceReason" serves as the rationale and the surface reason alike.
  EXPECT_EQ(read(R"({"claim":"x","surfaceReason":"why now"})")->surface_reason, "why now");
}

// The final scores of a candidate, in the payload's order, then its priority.
struct Scores {
  double novelty, relevance, actionability, risk, timing, confidence, priority;
};

// Builds the candidate as text, so the fields are written just as they would arrive. The claim is
// pasted in unescaped and must hold no quote or backslash; the comma is left out when there are no
// further fields.
Json with(const std::string& fields, const std::string& claim = kClaim) {
  auto parsed = common::parse_json(R"({"claim":")" + claim + "\"" + (fields.empty() ? "" : ",") + fields + "}");
  EXPECT_TRUE(parsed) << fields;
  return parsed.value_or(Json());
}

TEST(InsightReader, ScoresPenaltiesPriorityAndTheGate) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // This text and the next lie on either side of the eight-word limit for support. At risk 0.6,
  // seven words leave confidence at 0.55 - 0.15 = 0.4, while eight leave it at 0.55.
  const std::string eight = R"("one two three four five six seven eight")";
  const std::string seven = R"("one two three four five six seven")";
  // Everything but risk is well above the gate, so in the cases using this text the risk decides:
  // 0.75 passes and 0.76 does not.
  const std::string strong = R"("relevance":0.8,"novelty":0.8,"actionability":0.8,"timing":0.8,"confidence":0.8)";
  Json nan_novelty = with("");
  // JSON text has no spelling for NaN or infinity, so these are set on the parsed value. One sits
  // at the top and one under validationResults, to cover both places a score is read from.
  nan_novelty["novelty"] = kNaN;
  nan_novelty["validationResults"] = {{"relevance", kInf}};
  // Defaults: novelty 0.55, relevance 0.55, actionability 0.5, risk 0.35, timing 0.5, confidence 0.55.
  const struct {
    std::string label;
    Json candidate;
    // The expected priorities are 0.2 times the sum of the five other scores, less 0.25 times the
    // risk. For the defaults: 0.2 * (0.55 + 0.55 + 0.5 + 0.5 + 0.55) - 0.25 * 0.35 = 0.53 - 0.0875
    // = 0.4425. Penalties come off before this sum, and a score stops at 0: "short and vague"
    // takes 0.2 twice from actionability 0.3, which gives 0 and a priority of 0.2625.
    Scores want;
    // A high priority is not enough to pass. The "aliases" case reaches 0.485, above the 0.48 that
    // passes elsewhere, yet its confidence is only 0.25; "relevance 0.49 fails" has 0.7305.
    bool passes = false;
  } cases[] = {
      {"defaults", with(""), {0.55, 0.55, 0.5, 0.35, 0.5, 0.55, 0.4425}},
      // Clamp: above 1, below 0, an integer, a number written as text.
      {"clamp", with(R"("novelty":1.7,"relevance":-3,"timing":1,"confidence":"0.9")"), {1, 0, 0.5, 0.35, 1, 0.55, 0.5225}},
      // Not finite: the default (a parsed value never holds one; a value built in code may).
      {"not finite", nan_novelty, {0.55, 0.55, 0.5, 0.35, 0.5, 0.55, 0.4425}},
      // Aliases in order; a nested value under a key wins over the next alias at the top.
      {"aliases", with(R"("noveltyScore":0.7,"relevance_score":0.6,"riskScore":0.1,"confidence_score":0.25)"),
       {0.7, 0.6, 0.5, 0.1, 0.5, 0.25, 0.485}},
      {"nested wins", with(R"("noveltyScore":0.7,"validationResults":{"novelty":0.9})"),
       {0.9, 0.55, 0.5, 0.35, 0.5, 0.55, 0.5125}, true},
      {"validation", with(R"("validation":{"relevance":0.9})"), {0.55, 0.9, 0.5, 0.35, 0.5, 0.55, 0.5125}, true},
      {"validationResults not an object hides validation",
       with(R"("validationResults":"x","validation":{"relevance":0.9})"), {0.55, 0.55, 0.5, 0.35, 0.5, 0.55, 0.4425}},
      // Short claim: relevance - 0.15, actionability - 0.2; words split at any Unicode white space.
      {"four words", with("", "cache ignores the locale"), {0.55, 0.4, 0.3, 0.35, 0.5, 0.55, 0.3725}},
      {"five words over wide spaces", with("", "one\u2003two\u00a0three\u3000four five"),
       {0.55, 0.55, 0.5, 0.35, 0.5, 0.55, 0.4425}},
      // Generic phrasing (ASCII case ignored): novelty - 0.25, actionability - 0.2, once.
      {"consider tradeoffs", with("", "Consider Tradeoffs of the cache keys"), {0.3, 0.55, 0.3, 0.35, 0.5, 0.55, 0.3525}},
      {"think about", with("", "We should THINK ABOUT the cache"), {0.3, 0.55, 0.3, 0.35, 0.5, 0.55, 0.3525}},
      {"it may be useful", with("", "it may be useful to cache"), {0.3, 0.55, 0.3, 0.35, 0.5, 0.55, 0.3525}},
      {"you could consider", with("", "you could consider caching the keys"), {0.3, 0.55, 0.3, 0.35, 0.5, 0.55, 0.3525}},
      {"keep in mind", with("", "keep in mind the locale here"), {0.3, 0.55, 0.3, 0.35, 0.5, 0.55, 0.3525}},
      {"best practice", with("", "Follow BEST PRACTICE for cache keys"), {0.3, 0.55, 0.3, 0.35, 0.5, 0.55, 0.3525}},
      {"be careful and think about", with("", "be careful and think about it"),
       {0.3, 0.55, 0.3, 0.35, 0.5, 0.55, 0.3525}},
      {"short and vague", with(R"("actionability":0.3)", "keep in mind"), {0.3, 0.4, 0, 0.35, 0.5, 0.55, 0.2625}},
      // Thin support costs 0.15 confidence only above risk 0.55, without 8 words of rationale or evidence.
      {"risk 0.6, seven words of evidence", with(R"("risk":0.6,"evidence":)" + seven),
       {0.55, 0.55, 0.5, 0.6, 0.5, 0.4, 0.35}},
      {"risk 0.6, eight words of evidence", with(R"("risk":0.6,"support":)" + eight),
       {0.55, 0.55, 0.5, 0.6, 0.5, 0.55, 0.38}},
      {"risk 0.6, eight words of rationale", with(R"("risk":0.6,"why":)" + eight), {0.55, 0.55, 0.5, 0.6, 0.5, 0.55, 0.38}},
      {"risk 0.6, short rationale, long analysis", with(R"("risk":0.6,"rationale":"short","analysis":)" + eight),
       {0.55, 0.55, 0.5, 0.6, 0.5, 0.55, 0.38}},
      {"risk 0.55", with(R"("risk":0.55)"), {0.55, 0.55, 0.5, 0.55, 0.5, 0.55, 0.3925}},
      // The gate, each bound included.
      {"risk 0.75 passes (thin support)", with(R"("risk":0.75,)" + strong), {0.8, 0.8, 0.8, 0.75, 0.8, 0.65, 0.5825}, true},
      {"risk 0.76 fails", with(R"("risk":0.76,"rationale":)" + eight + "," + strong),
       {0.8, 0.8, 0.8, 0.76, 0.8, 0.8, 0.61}},
      {"priority 0.48 passes",
       with(R"("relevance":0.5,"novelty":0.45,"actionability":0.42,"timing":0.53,"confidence":0.5,"risk":0)"),
       {0.45, 0.5, 0.42, 0, 0.53, 0.5, 0.48}, true},
      {"priority 0.478 fails",
       with(R"("relevance":0.5,"novelty":0.45,"actionability":0.42,"timing":0.52,"confidence":0.5,"risk":0)"),
       {0.45, 0.5, 0.42, 0, 0.52, 0.5, 0.478}},
      {"relevance 0.49 fails", with(R"("relevance":0.49,"novelty":0.9,"actionability":0.9,"timing":0.9,"confidence":0.9)"),
       {0.9, 0.49, 0.9, 0.35, 0.9, 0.9, 0.7305}},
  };
  common::ManualClock clock(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto draft = insights::parse_insight_candidate(kRun, c.candidate, clock);
    ASSERT_TRUE(draft);
    // Compared with a tolerance, because penalties and weighted sums such as 0.55 - 0.25 are not
    // exact in binary floating point.
    EXPECT_NEAR(draft->novelty_score, c.want.novelty, 1e-9);
    EXPECT_NEAR(draft->relevance_score, c.want.relevance, 1e-9);
    EXPECT_NEAR(draft->actionability_score, c.want.actionability, 1e-9);
    EXPECT_NEAR(draft->risk_score, c.want.risk, 1e-9);
    EXPECT_NEAR(draft->timing_score, c.want.timing, 1e-9);
    EXPECT_NEAR(draft->confidence, c.want.confidence, 1e-9);
    EXPECT_NEAR(draft->priority, c.want.priority, 1e-9);
    EXPECT_EQ(draft->passes_gate, c.passes);
    // The verdict is held in the draft and again in its payload, and the two must agree.
    EXPECT_EQ(draft->payload["validationResults"]["surface"], c.passes);
    // None of these candidates brings a surfaceReason, so the reader writes its own sentence,
    // chosen by the verdict.
    EXPECT_EQ(draft->surface_reason, c.passes ? "Validated as novel, relevant, actionable, and timely."
                                              : "Saved quietly because it did not clear the attention gate.");
  }
  // A bare clamp has no field default to fall back on, so NaN becomes the middle of the range.
  EXPECT_EQ(insights::unit_clamp(kNaN), 0.5);
  // An array has no keys to look under, so the given default comes back.
  EXPECT_EQ(insights::json_score_field(Json::array({1}), {"a", "b", "c"}, 0.25), 0.25);
}

TEST(InsightReader, IdExplorationAndPayload) {
  const std::string no_id = R"({"claim":")" + kClaim + R"("})";
  // The same text read at the same clock time gives two ids, so a made-up id depends on neither of
  // them.
  auto first = read(no_id), second = read(no_id);
  EXPECT_TRUE(common::is_uuid_text(first->id));
  EXPECT_NE(first->id, second->id);
  // With no exploration in the candidate, one is built from the analysis, null here, and the whole
  // candidate under "raw".
  EXPECT_EQ(first->exploration, (Json{{"analysis", nullptr}, {"raw", {{"claim", kClaim}}}}));

  // An explicit null counts as given: no exploration is built, and the evidence is not used to
  // fill it.
  auto null_exploration = read(R"({"claim":"x","exploration":null,"evidence":"e"})");
  EXPECT_EQ(null_exploration->exploration, nullptr);
  EXPECT_EQ(null_exploration->payload["fullExploration"], nullptr);
  auto analysed = read(R"({"claim":"x","exploration":{"analysis":" deep "}})");
  // The analysis is copied with its spaces, unlike the claim and the rationale, which are trimmed.
  EXPECT_EQ(analysed->payload["fullExploration"], " deep ");
  // Without an analysis or an exploration, the rationale takes the place of the analysis.
  EXPECT_EQ(read(R"({"claim":"x","why":"r"})")->exploration["analysis"], "r");

  // Novelty 0.9 lifts the priority from 0.4425 to 0.5125, enough to pass the gate, so the surface
  // flag and reason checked below are those of a passing candidate.
  auto draft = read(R"({"candidate_id":"c-1","claim":")" + kClaim + R"(","novelty":0.9})");
  EXPECT_EQ(draft->id, "c-1");
  // Const, so that looking up a key cannot insert it as null; on a mutable value a missing key
  // would pass the null checks below.
  const Json& payload = draft->payload;
  // Pins the number of fields, so one added or lost is noticed even if no line below names it.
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
  EXPECT_EQ(payload["validationResults"]["surface"], true);
  EXPECT_EQ(payload["validationResults"]["reason"], "Validated as novel, relevant, actionable, and timely.");
  EXPECT_EQ(payload["validationResults"].size(), 9u);
}

}  // namespace
