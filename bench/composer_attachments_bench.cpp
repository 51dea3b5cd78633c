// Saving a 50 MiB composer attachment sent as a data URL, end to end through the command table,
// against a raw base64 decode and file write of the same payload, measured in the same run.
// Goal: at most 1.3x the raw path ("relative_time"), allocating nothing beyond the decoded bytes
// ("allocated_bytes_per_save" close to 52,428,800: the payload text itself is never copied).
//
// The save replaces its file durably (temporary file, fsync, rename); the raw path is measured
// both as a plain write ("relative_time") and with the same fsync ("relative_time_vs_fsync").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "common/base64.h"
#include "ipc/command_registry.h"
#include "commands/page_commands.h"
#include "launch/composer_attachments.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {
std::atomic<uint64_t> g_allocated_bytes{0};
}  // namespace

// Counts the bytes of every allocation; malloc/free are the matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The floor: a table decode with no checks at all, of text known to be canonical.
std::string raw_decode(std::string_view text) {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return t;
  }();
  size_t pads = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  std::string out(text.size() / 4 * 3 - pads, '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  auto group = [&](size_t i) {
    return uint32_t{table[in[i]]} << 18 | uint32_t{table[in[i + 1]]} << 12 | uint32_t{table[in[i + 2]]} << 6 |
           table[in[i + 3]];
  };
  char* o = out.data();
  const size_t last = text.size() - 4;  // the last group may be padded
  for (size_t i = 0; i < last; i += 4, o += 3) {
    const uint32_t v = group(i);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  const uint32_t v = group(last);
  for (size_t k = 0; k < 3 - pads; ++k) o[k] = static_cast<char>(v >> (16 - 8 * k));
  return out;
}

void raw_write(const fs::path& path, std::string_view bytes, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("open failed");
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) throw std::runtime_error("write failed");
    written += static_cast<size_t>(n);
  }
  if (sync) ::fsync(fd);
  ::close(fd);
}

void BM_SaveDataUrlVsRawDecodeAndWrite(benchmark::State& state) {
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir / "data");
  command_registry::CommandTable table;
  page_commands::register_launch_commands(table);
  std::string bytes(composer_attachments::kMaxAttachmentBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string data_url = "data:image/png;base64," + common::base64::encode(bytes);
  const std::string_view payload = std::string_view(data_url).substr(data_url.find(',') + 1);
  const common::Json args{{"workspaceId", "bench"}, {"attachmentId", "a"}, {"filename", "big.png"}, {"dataBase64", data_url}};

  clock_type::duration save_time{}, raw_time{}, raw_sync_time{};
  uint64_t allocated = 0;
  int64_t k = 0;
  auto timed = [](auto&& fn) {
    auto start = clock_type::now();
    fn();
    return clock_type::now() - start;
  };
  for (auto _ : state) {
    command_registry::Payload call_args = command_registry::Payload::from_json(args);  // the page's parsed call
    auto save = [&] {
      uint64_t before = g_allocated_bytes.load();
      auto reply = command_registry::invoke_and_wait(table, app, "save_composer_attachment", std::move(call_args));
      allocated += g_allocated_bytes.load() - before;
      if (!reply) throw std::runtime_error(reply.error());
    };
    auto raw = [&] { raw_write(dir / "raw.png", raw_decode(payload), false); };
    auto raw_sync = [&] { raw_write(dir / "raw-sync.png", raw_decode(payload), true); };
    // Alternate the order so that page-cache and write-back effects fall on both alike.
    if (++k % 2) {
      save_time += timed(save);
      raw_time += timed(raw);
      raw_sync_time += timed(raw_sync);
    } else {
      raw_sync_time += timed(raw_sync);
      raw_time += timed(raw);
      save_time += timed(save);
    }
  }
  auto ms = [](clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.counters["save_ms"] = benchmark::Counter(ms(save_time), benchmark::Counter::kAvgIterations);
  state.counters["raw_ms"] = benchmark::Counter(ms(raw_time), benchmark::Counter::kAvgIterations);
  state.counters["raw_fsync_ms"] = benchmark::Counter(ms(raw_sync_time), benchmark::Counter::kAvgIterations);
  state.counters["relative_time"] = ms(save_time) / ms(raw_time);
  state.counters["relative_time_vs_fsync"] = ms(save_time) / ms(raw_sync_time);
  state.counters["allocated_bytes_per_save"] =
      benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SaveDataUrlVsRawDecodeAndWrite)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
