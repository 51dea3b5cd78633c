// A streamed Codex turn through the built adapter: the scripted fake app-server sends a structured
// answer of 200 KB as 20,000 deltas with 2,000 command-output deltas in between, then 400 KB as
// 40,000 with 4,000. Goal: the adapter's CPU time for the larger run at most 2.5x the smaller one
// (each delta costs the same however long the answer already is; nothing re-reads the whole text).
// The fixed cost of a turn (two short fake-program starts, the handshake) is measured with an empty
// answer and taken off both figures; see the "ratio" counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "codex_adapter/fake_app_server.h"
#include "common/json.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using common::Json;

// The notification lines of a turn whose answer has answer_deltas deltas of about ten bytes.
void write_stream(const std::filesystem::path& file, size_t answer_deltas, size_t output_deltas) {
  std::ofstream out(file);
  auto line = [&](const std::string& method, const Json& params) {
    out << common::to_compact(Json{{"method", method}, {"params", params}}) << "\n";
  };
  std::string answer = R"({"final_response":")";
  for (size_t i = 0; answer.size() < answer_deltas * 10; ++i) answer += i % 8 == 7 ? R"(line \"q\"\n)" : "word text ";
  answer += R"(","commit_subject":"feat: stream","commit_body":null,"ai_label":null,"thread_title":null})";
  const size_t step = answer.size() / answer_deltas + 1;
  const size_t output_every = output_deltas ? answer_deltas / output_deltas : 0;
  size_t n = 0;
  for (size_t at = 0; at < answer.size(); at += step, ++n) {
    line("item/agentMessage/delta", {{"threadId", "T"}, {"turnId", "U"}, {"itemId", "m1"}, {"delta", answer.substr(at, step)}});
    if (output_every && n % output_every == 0)
      line("item/commandExecution/outputDelta", {{"threadId", "T"}, {"turnId", "U"}, {"itemId", "c1"}, {"delta", "output line\n"}});
  }
  line("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", answer}}}});
  line("turn/completed", {{"turn", {{"id", "U"}, {"status", "completed"}}}});
}

// The adapter's CPU seconds (user and system, with the children it reaped) for one turn.
double turn_cpu_seconds(const std::filesystem::path& stream) {
  fake_codex::Session session(Json{
      {"account/read", {{fake_codex::reply({{"account", {{"type", "apiKey"}}}})}}},
      {"thread/start", {{fake_codex::reply({{"thread", {{"id", "T"}}}})}}},
      {"turn/start", Json::array({Json::array({fake_codex::reply({{"turn", {{"id", "U"}}}}), Json{{"lines_file", stream.string()}}})})}});
  std::vector<std::string> args = {QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", fake_codex::program(), "go"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_StreamedTurnCpu(benchmark::State& state) {
  test_support::TempDir dir;
  write_stream(dir / "empty", 1, 0);
  write_stream(dir / "small", 20'000, 2'000);
  write_stream(dir / "large", 40'000, 4'000);
  double base = 1e9, small = 1e9, large = 1e9;
  for (auto _ : state) {
    // The least of three runs each: the machine is shared.
    for (int i = 0; i < 3; ++i) {
      base = std::min(base, turn_cpu_seconds(dir / "empty"));
      small = std::min(small, turn_cpu_seconds(dir / "small"));
      large = std::min(large, turn_cpu_seconds(dir / "large"));
    }
    if (base < 0 || small < 0 || large < 0) {
      state.SkipWithError("the adapter did not complete the turn");
      return;
    }
  }
  state.counters["base_ms"] = base * 1e3;
  state.counters["small_ms"] = small * 1e3;
  state.counters["large_ms"] = large * 1e3;
  state.counters["ratio"] = (large - base) / std::max(small - base, 1e-6);
}
BENCHMARK(BM_StreamedTurnCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
