// Agent run events.
//
// Emission: one run's stream (80% "message_delta" of about 40 bytes, 15% "tool_output_delta"
// adding up to 5 MB over 10 tool calls, 5% tool use and result) emitted through emit_agent_event
// into a store whose journal already holds 1,000,000 rows, against a raw append_agent_run_event loop
// of the same payloads on the same file in the same run. "vs_raw" is the emission rate / the raw
// rate (goal: at least 0.7): what emission adds (bounding, the ledger read, serialising, the
// throttled activity write, the page event) must stay small beside the journal write itself.
//
// Folding: the cost per event of folding a stream of 5,000 and of 50,000 events ("ns_per_event"
// should stay flat: no whole-timeline or whole-text copy per event), and of 1 KiB deltas into a tool
// output that is already truncated, 1,000 against 10,000 deltas (flat per delta).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/emit.h"
#include "agents/run_fold.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/store.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

void check(const Status& status) {
  if (!status) throw std::runtime_error(status.error());
}

// The stream of one run, as the adapter writes it.
std::vector<Json> run_stream(int events) {
  constexpr int kToolCalls = 10;
  constexpr size_t kToolOutputBytes = 5'000'000;
  const int output_deltas = events * 15 / 100;
  const std::string output_chunk(kToolOutputBytes / size_t(output_deltas), 'o');
  const std::string message_piece = "a few words the agent streams to the user";
  std::vector<Json> out;
  out.reserve(size_t(events));
  int deltas_done = 0;
  for (int i = 0; i < events; ++i) {
    const int call = deltas_done * kToolCalls / std::max(output_deltas, 1);
    const std::string call_id = "call-" + std::to_string(call);
    switch (i % 20) {
      case 0:
        out.push_back(Json{{"type", "tool_use"}, {"toolName", "shell"}, {"id", call_id}, {"input", {{"cmd", "make"}}}});
        break;
      case 10:
        out.push_back(Json{{"type", "tool_result"}, {"toolUseId", call_id}, {"content", "exit 0"}});
        break;
      case 1: case 4: case 7:
        out.push_back(Json{{"type", "tool_output_delta"}, {"toolUseId", call_id}, {"delta", output_chunk}});
        ++deltas_done;
        break;
      default:
        out.push_back(Json{{"type", "message_delta"}, {"delta", message_piece}, {"provider_item_id", "msg-" + std::to_string(i / 20)}});
    }
  }
  return out;
}

// A store whose journal holds `rows` events over 1,000 runs, plus the admitted runs "stream" (with
// its assistant node) and "raw-stream".
struct SeededStore {
  test_support::TempDir tmp;
  std::shared_ptr<db::Store> store;
};

SeededStore& seeded_store(int64_t rows) {
  static std::unique_ptr<SeededStore> seeded;
  if (seeded) return *seeded;
  seeded = std::make_unique<SeededStore>();
  auto opened = db::Store::open(seeded->tmp.path() / "data");
  if (!opened) throw std::runtime_error(opened.error());
  seeded->store = *opened;
  check(seeded->store->write([&](db::Tx& tx) -> Status {
    auto journal = TRY(tx.conn().prepare(R"sql(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
      INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp)
      SELECT 'run-' || (i % 1000), 'node-' || (i % 1000), i / 1000 + 1, 'message_delta',
             '{"delta":"a few words the agent streams","type":"message_delta"}', 1 FROM n)sql"));
    TRY(journal.bind_all(rows));
    TRY(journal.run());
    auto node = TRY(tx.conn().prepare(
        "INSERT INTO local_nodes (id, workspace_id, role, payload_json, execution_data_json, created_at, "
        "updated_at, local_updated_at) VALUES ('stream-node', 'ws', 'assistant', '{}', '{}', 't0', 't0', 1)"));
    TRY(node.run());
    // The raw loop appends to a run of its own that is admitted too, so both appends also mirror
    // their sequence into a ledger row.
    for (const char* run : {"stream", "raw-stream"}) {
      db::AgentRunLedgerUpsert record;
      record.run_id = run;
      record.assistant_node_id = std::string(run) + "-node";
      TRY(db::ledger::admit_agent_run(tx, record, R"({"type":"agent:lifecycle"})"));
    }
    return {};
  }));
  return *seeded;
}

void BM_EmitStreamVsRawAppend(benchmark::State& state) {
  auto& seeded = seeded_store(1'000'000);
  test_support::TempDir app_root;
  app::AppHandle app = test_support::make_test_app(app_root.path());
  app.manage(seeded.store);
  app.set_event_sink([](std::string_view, const Json&) {});  // the page receives every event
  const std::vector<Json> stream = run_stream(2000);
  std::vector<std::pair<std::string, std::string>> raw_rows;  // type, payload
  for (const Json& event : stream) raw_rows.emplace_back(event["type"], common::to_compact(event));

  Clock::duration emit_time{}, raw_time{};
  size_t chunk = 0;
  constexpr size_t kChunk = 100;
  for (auto _ : state) {
    // Alternate chunks of the stream between the two, so WAL checkpoints fall on both alike.
    const size_t begin = (chunk * kChunk) % stream.size();
    auto emit = [&] {
      for (size_t i = begin; i < begin + kChunk; ++i) agents::emit_agent_event(app, "stream-node", stream[i]);
    };
    auto raw = [&] {
      for (size_t i = begin; i < begin + kChunk; ++i) {
        auto seq = db::journal::append_agent_run_event(*seeded.store, "raw-stream", "raw-stream-node", raw_rows[i].first,
                                                       std::nullopt, std::nullopt, raw_rows[i].second);
        if (!seq) throw std::runtime_error(seq.error());
      }
    };
    auto timed = [](auto&& fn) {
      auto start = Clock::now();
      fn();
      return Clock::now() - start;
    };
    if (chunk++ % 2) {
      emit_time += timed(emit);
      raw_time += timed(raw);
    } else {
      raw_time += timed(raw);
      emit_time += timed(emit);
    }
  }
  const double emitted = double(chunk * kChunk);
  state.counters["emit_us_per_event"] = std::chrono::duration<double, std::micro>(emit_time).count() / emitted;
  state.counters["raw_us_per_event"] = std::chrono::duration<double, std::micro>(raw_time).count() / emitted;
  state.counters["vs_raw"] = std::chrono::duration<double>(raw_time) / std::chrono::duration<double>(emit_time);
}
BENCHMARK(BM_EmitStreamVsRawAppend)->Iterations(40)->Unit(benchmark::kMillisecond);

agents::AgentRunState fresh_state() {
  agents::AgentRunContext context;
  context.run_id = "run";
  return agents::AgentRunState(std::move(context), 0);
}

void BM_FoldStream(benchmark::State& state) {
  const std::vector<Json> stream = run_stream(int(state.range(0)));
  Clock::duration folding{};
  for (auto _ : state) {
    auto run = fresh_state();
    const auto start = Clock::now();
    for (const Json& event : stream) agents::update_run_state_from_event(run, event, 1'700'000'000'000);
    folding += Clock::now() - start;
    benchmark::DoNotOptimize(run.timeline.size());
  }
  state.counters["ns_per_event"] =
      std::chrono::duration<double, std::nano>(folding).count() / double(stream.size() * state.iterations());
}
BENCHMARK(BM_FoldStream)->Arg(5'000)->Arg(50'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_FoldDeltasIntoTruncatedOutput(benchmark::State& state) {
  const Json delta{{"type", "tool_output_delta"}, {"toolUseId", "t"}, {"delta", std::string(1024, 'd')}};
  Clock::duration folding{};
  for (auto _ : state) {
    auto run = fresh_state();
    agents::update_run_state_from_event(run, Json{{"type", "tool_use"}, {"id", "t"}}, 0);
    agents::update_run_state_from_event(
        run, Json{{"type", "tool_output_delta"}, {"toolUseId", "t"}, {"delta", std::string(300'000, 'o')}}, 0);
    const auto start = Clock::now();
    for (int64_t i = 0; i < state.range(0); ++i) agents::update_run_state_from_event(run, delta, 0);
    folding += Clock::now() - start;
  }
  state.counters["ns_per_delta"] =
      std::chrono::duration<double, std::nano>(folding).count() / double(state.range(0) * state.iterations());
}
BENCHMARK(BM_FoldDeltasIntoTruncatedOutput)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
