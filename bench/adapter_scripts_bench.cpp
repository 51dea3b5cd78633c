// The Claude adapter script against raw floors measured in the same run, with the managed node and the
// real Claude agent SDK of the runtime archives:
// - spawn to catalogue line: `--list-models` against a bare node program that imports the SDK and asks
//   it for the same list (goal: at most 1.3x);
// - run mode: 10,000 streamed text deltas from a loopback Messages API, event lines per second while
//   they stream, against a raw node loop writing the same lines (goal: at least 0.5x), and against a
//   bare program that only counts the SDK's own stream events (the ceiling the SDK itself sets).
#include <benchmark/benchmark.h>

#include <fstream>

#include "scripts/model_server.h"
#include "scripts/script_harness.h"

namespace {

namespace fs = std::filesystem;
using script_harness::ScriptChild;
using Clock = std::chrono::steady_clock;

// Everything both benchmarks share. A non-empty problem means node or the SDK could not be had;
// each benchmark then skips before it touches the paths.
struct Setup {
  fs::path node, sdk;
  std::unique_ptr<test_support::TempDir> tmp;
  std::string problem;
};

// The static local is filled once, on the first call, so lookup and staging happen outside the
// timed loops and the temporary directory lasts until the process ends.
Setup& setup() {
  static Setup s = [] {
    Setup s;
    std::string skip, failure;
    s.node = script_harness::real_install("node", &skip, &failure);
    // The SDK is looked up only once node was found without trouble, so problem keeps the first
    // cause.
    if (failure.empty() && skip.empty()) s.sdk = script_harness::real_install("claude-sdk", &skip, &failure);
    s.problem = skip + failure;
    s.tmp = std::make_unique<test_support::TempDir>();
    fs::create_directories(s.tmp->path() / "home");
    fs::create_directories(s.tmp->path() / "work");
    if (s.problem.empty()) script_harness::stage_script(s.tmp->path() / "stage", "claude-agent-sdk-adapter.mjs", s.sdk);
    // Written beside the staged adapter because node resolves a bare import from the importing
    // file's directory upwards. The idle prompt never yields, so no user message is sent, and the
    // printed type is the one run_to_catalog waits for.
    std::ofstream(s.tmp->path() / "stage/bare.mjs") << R"(import { query } from "@anthropic-ai/claude-agent-sdk";
async function* idle() { await new Promise(() => {}); }
const q = query({ prompt: idle(), options: { cwd: process.cwd(), settingSources: [], persistSession: false } });
const models = await q.supportedModels();
process.stdout.write(JSON.stringify({ type: "model_catalog", models }) + "\n");
q.close();
process.exit(0);
)";
    // Prints a constant line per text delta, leaving the cost of building an event out of the
    // ceiling. Its text must keep the exact type field that delta_rate searches for.
    std::ofstream(s.tmp->path() / "stage/bare_stream.mjs") << R"(import { query } from "@anthropic-ai/claude-agent-sdk";
const q = query({ prompt: "Stream please", options: { cwd: process.cwd(), includePartialMessages: true, settingSources: [], permissionMode: "bypassPermissions", allowDangerouslySkipPermissions: true } });
for await (const m of q) {
  if (m.type === "stream_event" && m.event?.delta?.type === "text_delta") process.stdout.write('{"type":"message_delta"}\n');
  if (m.type === "result") break;
}
q.close();
process.exit(0);
)";
    // Takes its line count from the first argument. JSON.stringify puts no spaces after colons, so
    // these lines match delta_rate's search too.
    std::ofstream(s.tmp->path() / "stage/raw_loop.mjs") << R"(const n = Number(process.argv[2]);
for (let i = 0; i < n; i++)
  process.stdout.write(JSON.stringify({ delta: "x", provider_item_id: "msg_1", timestamp: Date.now(), type: "message_delta" }) + "\n");
)";
    return s;
  }();
  return s;
}

std::map<std::string, std::optional<std::string>> env(const std::string& base_url) {
  auto& s = setup();
  return {{"HOME", (s.tmp->path() / "home").string()}, {"ANTHROPIC_BASE_URL", base_url}, {"ANTHROPIC_API_KEY", "sk-bench-key-123456"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"QUILLBAY_MCP_URL", ""}, {"IS_SANDBOX", "1"}};
}

double run_to_catalog(const std::string& script, const std::vector<std::string>& args) {
  auto& s = setup();
  // Every request gets an empty 404, so both programs face the same answers and no model list
  // comes from this server. It is up before the clock starts.
  model_server::ModelServer server([](const model_server::Request&) { return model_server::Reply{404, "text/plain", ""}; });
  std::vector<std::string> argv{(s.node / "bin/node").string(), (s.tmp->path() / "stage" / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto start = Clock::now();
  ScriptChild child(argv, env(server.base_url()), s.tmp->path() / "work");
  if (!child.wait_for("model_catalog")) return -1;
  // Taken before the wait, so the child's exit does not count in the returned seconds.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  child.wait();
  return seconds;
}

void BM_ClaudeListModels(benchmark::State& state) {
  if (!setup().problem.empty()) return state.SkipWithError(setup().problem.c_str());
  double adapter = 0, bare = 0;
  for (auto _ : state) {
    // The bare run stays out of the benchmark's reported time; the counters use the seconds
    // returned by run_to_catalog instead.
    state.PauseTiming();
    bare += run_to_catalog("bare.mjs", {});
    state.ResumeTiming();
    adapter += run_to_catalog("claude-agent-sdk-adapter.mjs", {"--list-models"});
  }
  state.counters["adapter_s"] = adapter / state.iterations();
  state.counters["bare_sdk_s"] = bare / state.iterations();
  // Ratio of the sums: 3.6 s for the adapter against 3.0 s bare over three rounds gives 1.2,
  // within the goal.
  state.counters["ratio_goal_le_1.3"] = adapter / bare;
}
// Real time, because the work happens in child processes that this process's CPU time would miss.
BENCHMARK(BM_ClaudeListModels)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mock reply, the raw loop's argument and delta_rate's expected count all use this number;
// they must agree, since delta_rate gives -1 for a shorter stream.
constexpr int kDeltas = 10000;

// Lines per second between the first and the last delta line of a child's output.
double delta_rate(ScriptChild& child) {
  std::optional<Clock::time_point> first;
  Clock::time_point last;
  int seen = 0;
  while (auto line = child.next_line(std::chrono::seconds(120))) {
    if (line->find("\"type\":\"message_delta\"") == std::string::npos) continue;
    // The clock starts at the first delta line, which leaves out process start, SDK import and the
    // request.
    if (!first) first = Clock::now();
    last = Clock::now();
    if (++seen == kDeltas) break;
  }
  if (seen < kDeltas || !first) return -1;
  // n lines span n - 1 gaps: 10,000 lines over 2 s give 9,999 / 2 = 4,999.5 per second.
  return (seen - 1) / std::chrono::duration<double>(last - *first).count();
}

void BM_ClaudeStreamedDeltas(benchmark::State& state) {
  auto& s = setup();
  if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
  // One streamed reply of kDeltas text deltas.
  std::string sse = R"(event: message_start
data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"mock","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":1}}}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}

)";
  // One character per delta keeps the payload tiny, so per-event handling dominates. The empty
  // line after each data line ends the event.
  for (int i = 0; i < kDeltas; ++i)
    sse += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n";
  sse += R"(event: content_block_stop
data: {"type":"content_block_stop","index":0}

event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}}

event: message_stop
data: {"type":"message_stop"}

)";
  // The handler refers to sse rather than copying it, so the string must be declared before the
  // server and stay unchanged while it serves.
  model_server::ModelServer server([&](const model_server::Request& r) {
    // Only a streaming request to the messages path gets the long reply. The count_tokens path
    // shares that prefix and needs its own test, and is_object() must come before value(), which
    // needs an object.
    if (r.path.rfind("/v1/messages", 0) != 0 || r.path.find("count_tokens") != std::string::npos || !r.body.is_object() || !r.body.value("stream", false))
      return model_server::Reply{200, "application/json", R"({"input_tokens":3})"};
    return model_server::Reply{200, "text/event-stream", sse};
  });
  double adapter = 0, raw = 0, bare = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Each baseline child has its own scope and is waited for, so it does not compete with the
      // next one for the processor.
      ScriptChild sdk_only({(s.node / "bin/node").string(), (s.tmp->path() / "stage/bare_stream.mjs").string()}, env(server.base_url()),
                           s.tmp->path() / "work");
      bare += delta_rate(sdk_only);
      sdk_only.wait();
    }
    {
      ScriptChild loop({(s.node / "bin/node").string(), (s.tmp->path() / "stage/raw_loop.mjs").string(), std::to_string(kDeltas)}, {},
                       s.tmp->path() / "work");
      raw += delta_rate(loop);
      loop.wait();
    }
    // Only the adapter's run is in the reported time, start and exit included, while its counter
    // covers just the span between delta lines.
    state.ResumeTiming();
    ScriptChild child({(s.node / "bin/node").string(), (s.tmp->path() / "stage/claude-agent-sdk-adapter.mjs").string(), "--permission-mode",
                       "bypassPermissions", "Stream please"},
                      env(server.base_url()), s.tmp->path() / "work");
    adapter += delta_rate(child);
    child.wait();
  }
  state.counters["adapter_lines_per_s"] = adapter / state.iterations();
  state.counters["raw_lines_per_s"] = raw / state.iterations();
  state.counters["bare_sdk_lines_per_s"] = bare / state.iterations();
  // Higher is better here, unlike the list-models ratio: 60,000 lines per second against 100,000
  // raw gives 0.6 and meets the goal.
  state.counters["ratio_goal_ge_0.5"] = adapter / raw;
  state.counters["ratio_to_bare_sdk"] = adapter / bare;
}
BENCHMARK(BM_ClaudeStreamedDeltas)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
