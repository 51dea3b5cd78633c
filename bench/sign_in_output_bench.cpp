// Reading a sign-in tool's output for its setup token.
//
// BM_ExtractAndRedact: finding the token in 1 MiB of terminal output (escape sequences and
// near-miss prefixes included) and redacting it, against a raw memmem scan for the prefix over the
// same bytes measured in the same run; counter "vs_memmem" is memmem time / our time (goal >= 0.5).
// BM_PollScan: what each poll pass does with its copy of the buffer (token search, then the
// rejection lines), from 64 KiB to 640 KiB; goal: time per byte flat (bytes_per_second steady).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "login/output_redaction.h"
#include "login/terminal_text.h"

namespace {

// Tool-like output: coloured progress lines, a near miss ("sk-ant-" too short) now and then.
std::string tool_output(size_t bytes) {
  std::string out;
  size_t line = 0;
  while (out.size() < bytes) {
    out += "\x1b[2K\x1b[32mWaiting for the browser sign in\x1b[0m step " + std::to_string(line) + "\r\n";
    if (++line % 97 == 0) out += "hint: sk-ant-short\n";
  }
  out.resize(bytes);
  return out;
}

double memmem_seconds(const std::string& text, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  size_t hits = 0;
  for (int i = 0; i < rounds; ++i) {
    const char* at = text.data();
    size_t left = text.size();
    while (const void* found = ::memmem(at, left, "sk-ant-", 7)) {
      ++hits;
      const char* next = static_cast<const char*>(found) + 7;
      left -= static_cast<size_t>(next - at);
      at = next;
    }
  }
  benchmark::DoNotOptimize(hits);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExtractAndRedact(benchmark::State& state) {
  std::string text = tool_output(1 << 20);
  text += "\nYour setup token: sk-ant-oat01-" + std::string(80, 'q') + "\n";
  double ours = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto token = login_profiles::extract_claude_setup_token(text);
    auto redacted = login_profiles::redact_claude_tokens(text);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(token);
    benchmark::DoNotOptimize(redacted);
    ++rounds;
  }
  const double raw = memmem_seconds(text, static_cast<int>(rounds));
  state.counters["vs_memmem"] = ours > 0 ? raw / ours : 0;
  state.SetBytesProcessed(rounds * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ExtractAndRedact)->Unit(benchmark::kMillisecond);

void BM_PollScan(benchmark::State& state) {
  const std::string text = tool_output(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto token = login_profiles::extract_claude_setup_token(text);
    auto clean = login_profiles::strip_ansi(text);
    benchmark::DoNotOptimize(token);
    benchmark::DoNotOptimize(clean);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PollScan)->Arg(64 << 10)->Arg(320 << 10)->Arg(640 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
