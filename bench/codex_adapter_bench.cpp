// The Codex adapter's two hot paths against raw floors measured in the same run:
// - an agent event line ("message_delta") through the adapter's output writer (serialise, one locked
//   write) against fwrite and fflush of the same bytes to a pipe (goal: at most 3x raw);
// - JsonRpcClient::read_message on 1 KiB and 1 MiB lines from a child that repeats one line (goal:
//   per-byte cost flat within 1.5x; compare the bytes_per_second counters).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "codex_adapter/jsonrpc_client.h"
#include "codex_adapter/output.h"
#include "common/json.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

// A pipe whose read end is drained by a thread for the pipe's lifetime.
struct DrainedPipe {
  int fds[2];
  std::thread drain;
  DrainedPipe() {
    if (::pipe(fds) != 0) std::abort();
    drain = std::thread([fd = fds[0]] {
      char buffer[1 << 16];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(fds[1]);
    drain.join();
    ::close(fds[0]);
  }
};

Json message_delta() {
  return Json{{"type", "message_delta"},
              {"content", "Here is the next part of the answer, a sentence or so of streamed text."},
              {"timestamp", 1765600000000}};
}

void BM_AdapterWriterMessageDelta(benchmark::State& state) {
  DrainedPipe pipe;
  codex_adapter::LineWriter writer(pipe.fds[1]);
  const Json line = message_delta();
  for (auto _ : state) writer.write_line(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdapterWriterMessageDelta);

void BM_RawWriteAndFlushSameBytes(benchmark::State& state) {
  DrainedPipe pipe;
  FILE* out = ::fdopen(::dup(pipe.fds[1]), "w");
  const std::string bytes = common::to_compact(message_delta()) + "\n";
  for (auto _ : state) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fflush(out);
  }
  std::fclose(out);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteAndFlushSameBytes);

void BM_ReadMessage(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  test_support::TempDir dir;
  std::string line = R"({"method":"item/agentMessage/delta","params":{"delta":")";
  line += std::string(size > line.size() + 4 ? size - line.size() - 4 : 0, 'x');
  line += "\"}}\n";
  {
    // About 8 MiB per pass, so the producer's own cost (one cat per pass) stays out of the figure.
    std::ofstream out(dir / "lines");
    for (size_t written = 0; written < (8u << 20); written += line.size()) out << line;
  }
  child_process::Command command("/bin/sh");
  command.args({"-c", "while :; do cat lines; done"}).current_dir(dir.path());
  auto client = codex_adapter::JsonRpcClient::spawn(std::move(command), codex_adapter::ApprovalAnswer::accept);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto message = (*client)->read_message();
    if (!message) {
      state.SkipWithError(message.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadMessage)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
