// Insight costs: the two page listings (candidates, and open surfaced insights with their outbox
// state), whose cost per listed row should stay flat from 1,000 to 10,000 rows; and the reading of
// one candidate against parsing its JSON text alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "common/clock.h"
#include "common/json.h"
#include "db/store.h"
#include "support/temp_dir.h"
#include "sync/insight_reader.h"
#include "sync/insights.h"

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

// n candidates of workspace W (surfaced, validated and archived in turn) with two explorations
// each, a surfaced insight and a local insight for every surfaced one, and n insight outbox rows
// (open and delivered in turn) spread over the surfaced insights; the same again in workspace X,
// which the listings must not read.
void seed(db::Store& store, int64_t n) {
  auto status = store.write([&](db::Tx& tx) -> Status {
    auto candidate = TRY(tx.conn().prepare(
        "INSERT INTO insight_candidates (id, workspace_id, parent_node_id, agent_kind, claim, rationale, status, "
        "novelty_score, relevance_score, actionability_score, risk_score, timing_score, confidence, "
        "source_run_node_id, payload_json, created_at, updated_at) VALUES (?1, ?2, 'p' || (?3 % 50), 'risk', "
        "'The cache key ignores the locale of ' || ?1, 'Because one two three four five six seven eight', "
        "CASE ?3 % 3 WHEN 0 THEN 'surfaced' WHEN 1 THEN 'validated' ELSE 'archived' END, 0.8, 0.7, 0.6, 0.3, "
        "(?3 % 97) / 100.0, 0.75, 'run-' || ?3, ?4, printf('%013d', ?3), printf('%013d', ?3))"));
    auto exploration = TRY(tx.conn().prepare(
        "INSERT INTO insight_explorations (id, candidate_id, run_node_id, exploration_type, content_json, created_at) "
        "VALUES (?1 || '-x' || ?2, ?1, 'run', 'initial_private_exploration', '{\"analysis\":\"a\",\"n\":' || ?2 || '}', "
        "printf('%013d', ?2))"));
    auto surfaced = TRY(tx.conn().prepare(
        "INSERT INTO surfaced_insights (id, candidate_id, workspace_id, surface_reason, priority, created_at, updated_at) "
        "VALUES (?1, ?1, ?2, 'Validated as novel, relevant, actionable, and timely.', (?3 % 89) / 100.0, "
        "printf('%013d', ?3), printf('%013d', ?3))"));
    auto local = TRY(tx.conn().prepare(
        "INSERT INTO local_insights (id, workspace_id, agent_type, content, parent_node_id, payload_json, created_at, "
        "updated_at, local_updated_at, server_ack_at) VALUES (?1, ?2, 'risk', 'content', 'p', ?3, 'c', 'u', 1, "
        "CASE WHEN ?4 % 2 = 0 THEN '1700000000' END)"));
    auto event = TRY(tx.conn().prepare(
        "INSERT INTO local_sync_events (id, workspace_id, user_id, cloud_account_id, entity_type, entity_id, "
        "event_type, payload_json, idempotency_key, status, attempt_count, next_attempt_at, last_error, created_at, "
        "updated_at) VALUES (?1, ?2, 'me', 'acct', 'insight', ?3, 'insight.upsert', '{}', 'k-' || ?1, "
        "CASE ?4 % 4 WHEN 0 THEN 'pending' WHEN 1 THEN 'dead' ELSE 'synced' END, ?4 % 5, 1700000000 + ?4, "
        "CASE WHEN ?4 % 4 = 1 THEN 'HTTP 500' END, ?4, ?4)"));
    for (const std::string workspace : {"W", "X"}) {
      for (int64_t i = 0; i < n; ++i) {
        const std::string id = workspace + "-c" + std::to_string(i);
        const std::string payload =
            Json{{"id", id}, {"claim", "The cache key ignores the locale of " + id}, {"parentNodeId", "p"}}.dump();
        TRY(candidate.reset());
        TRY(candidate.bind_all(id, workspace, i, payload));
        TRY(candidate.run());
        for (int64_t x = 0; x < 2; ++x) {
          TRY(exploration.reset());
          TRY(exploration.bind_all(id, i * 2 + x));
          TRY(exploration.run());
        }
        // Surfaced: every third candidate in turn. The outbox rows are spread over these.
        const int64_t surfaced_id = i - i % 3;
        TRY(event.reset());
        TRY(event.bind_all(workspace + "-e" + std::to_string(i), workspace, workspace + "-c" + std::to_string(surfaced_id), i));
        TRY(event.run());
        if (i % 3) continue;
        TRY(surfaced.reset());
        TRY(surfaced.bind_all(id, workspace, i));
        TRY(surfaced.run());
        TRY(local.reset());
        TRY(local.bind_all(id, workspace, payload, i));
        TRY(local.run());
      }
    }
    return {};
  });
  if (!status) throw std::runtime_error(status.error());
}

// Both listings of a workspace with range(0) candidates; "us_per_row" is the time per listed row
// of each (goal: the 10,000 figure within 1.5x of the 1,000 one).
void BM_ListInsightsPerRow(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  const int64_t n = state.range(0);
  seed(*store, n);
  Clock::duration candidates_time{}, insights_time{};
  size_t candidate_rows = 0, insight_rows = 0;
  bool candidates_first = true;
  for (auto _ : state) {
    auto list_candidates = [&] {
      auto t0 = Clock::now();
      auto rows = insights::list_local_insight_candidates(*store, "W");
      candidates_time += Clock::now() - t0;
      if (!rows) state.SkipWithError(rows.error().c_str());
      else candidate_rows = rows->size();
    };
    auto list_insights = [&] {
      auto t0 = Clock::now();
      auto rows = insights::list_local_insights(*store, "W");
      insights_time += Clock::now() - t0;
      if (!rows) state.SkipWithError(rows.error().c_str());
      else insight_rows = rows->size();
    };
    if (candidates_first) list_candidates(), list_insights();
    else list_insights(), list_candidates();
    candidates_first = !candidates_first;
  }
  if (candidate_rows != size_t(n) || insight_rows != size_t((n + 2) / 3)) state.SkipWithError("wrong row counts");
  const double iterations = double(state.iterations());
  state.counters["candidates_us_per_row"] =
      std::chrono::duration<double, std::micro>(candidates_time).count() / (iterations * double(candidate_rows));
  state.counters["insights_us_per_row"] =
      std::chrono::duration<double, std::micro>(insights_time).count() / (iterations * double(insight_rows));
}
BENCHMARK(BM_ListInsightsPerRow)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(20);

// A candidate as an insight run writes one: a claim, supporting texts and six scores.
const std::string kCandidateText = Json{
    {"id", "idea-7"},
    {"agentKind", "risk"},
    {"claim", "The upload retries forget the offset of the last chunk they sent"},
    {"rationale", "The retry loop rebuilds its request from the first chunk, so a dropped connection late in a large "
                  "upload sends everything again"},
    {"evidence", "upload.cpp keeps the offset in a local of the send loop; the retry path calls start_upload"},
    {"surfaceReason", "Large uploads fail often on slow links"},
    {"novelty", 0.8},
    {"relevance", 0.9},
    {"actionability", 0.7},
    {"risk", 0.4},
    {"timing", 0.6},
    {"confidence", 0.8},
}.dump();

// Reading one candidate against parsing its JSON text, interleaved in one run: each round parses
// the text (the floor) and reads the parsed value. "ratio" is the reading's time over the parse's
// (goal <= 3).
void BM_ReadCandidateOverParse(benchmark::State& state) {
  const insights::InsightRunContext run{"W", "parent", "run-node", "light", "light_assistant_completed", 1200, 300, 1500};
  common::SystemClock clock;
  Clock::duration parsing{}, reading{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto parsed = common::parse_json(kCandidateText);
    auto t1 = Clock::now();
    auto draft = insights::parse_insight_candidate(run, std::move(*parsed), clock);
    auto t2 = Clock::now();
    parsing += t1 - t0;
    reading += t2 - t1;
    if (!draft) state.SkipWithError("candidate dropped");
    benchmark::DoNotOptimize(draft);
  }
  state.counters["ratio"] = std::chrono::duration<double>(reading) / std::chrono::duration<double>(parsing);
  state.counters["parse_us"] = std::chrono::duration<double, std::micro>(parsing).count() / double(state.iterations());
  state.counters["read_us"] = std::chrono::duration<double, std::micro>(reading).count() / double(state.iterations());
}
BENCHMARK(BM_ReadCandidateOverParse)->Unit(benchmark::kMicrosecond)->Iterations(20'000);

}  // namespace

BENCHMARK_MAIN();
