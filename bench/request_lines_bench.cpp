// Reading request lines that arrive in pieces: a line of 4, 16 or 64 MiB (the argument) and a
// short line after it, handed to the line assembler the front doors share in the 64 KiB pieces a
// pipe read gives, against a floor that does what any reader must on the same pieces: one memchr
// pass over the bytes and one copy of them into memory taken for the line. The two take turns in
// one loop (bench/paired_timing.h). Both touch fresh memory, whose first touch may cost more than
// the copy itself on a busy machine. Goal: the assembler costs a small multiple of the floor that
// does not grow with the line's length ("over_floor"), and holds at most about twice the line
// ("peak_held_over_line": the most resident memory it added at once, read from the kernel's
// high-water mark reset through /proc/self/clear_refs before one pass apart from the timed ones,
// over the line's size). The short line comes out intact after the long one.
//
// BM_FailingLinePeak: the memory reading one request line takes (command_registry::read_request, as
// both front doors read each line), for a line that fails near its end against a valid line of the
// same size, its floor: the first argument is the line's size in MiB, the second the kind of fault
// (kFaults). Each of the two is read three times, in turns; the counters give the valid line's
// median peak, the failing line's min/median/max peak (the most resident memory the read added at
// once, from the kernel's high-water mark), the failing median over the valid one ("over_valid";
// goal: at most 1), both reads' median times and the machine's load (1-minute average) before and
// after. The failing line must be answered with the error of its fault.
// BM_FailingNumberLinePeak: the same for a line whose long value is a number that breaks off or
// overflows (kNumberFaults), against a valid long number of the same size.
//   request_lines_bench --benchmark_format=json   (machine-comparable figures)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_assembler.h"
#include "ipc/request_reader.h"
#include "machine_load.h"
#include "paired_timing.h"
#include "process/memory_return.h"

namespace {

constexpr size_t kPiece = 65536;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Resets the high-water mark of resident memory to the current resident size; answers that size.
int64_t reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}
const std::string kNextLine = R"({"id":2,"cmd":"greet","args":{"name":"b"}})";

// A request line of line_bytes (its padding one long string) and the short line after it.
std::string stream_of(size_t line_bytes) {
  const std::string head = R"({"id":1,"cmd":"greet","args":{"name":"a","pad":")", tail = "\"}}";
  std::string stream = head;
  stream.append(line_bytes - head.size() - tail.size(), 'x');
  stream += tail + "\n" + kNextLine + "\n";
  return stream;
}

// The stream through the assembler in pipe-sized pieces: true when it gives the long line whole
// and the short line intact after it.
bool assemble(std::string_view stream, size_t line_bytes) {
  common::LineAssembler lines;
  size_t count = 0;
  bool intact = true;
  auto check = [&](std::string_view line) {
    intact = intact && (count == 0 ? line.size() == line_bytes : line == kNextLine);
    ++count;
    return true;
  };
  for (size_t at = 0; at < stream.size(); at += kPiece)
    lines.feed(stream.substr(at, std::min(kPiece, stream.size() - at)), check);
  lines.finish(check);
  return intact && count == 2;
}

// The floor: what any reader of the stream must do, on the same pieces: search each byte for the
// line feed once (memchr) and copy each byte once into memory it takes for the line (fresh each
// pass, as a reader's is for each long line).
bool search_and_copy_once(std::string_view stream) {
  const std::unique_ptr<char[]> held(new char[stream.size()]);
  size_t found = 0;
  for (size_t at = 0; at < stream.size(); at += kPiece) {
    const char* piece = stream.data() + at;
    const size_t size = std::min(kPiece, stream.size() - at);
    std::memcpy(held.get() + at, piece, size);
    for (const char* p = piece; (p = static_cast<const char*>(std::memchr(p, '\n', size - size_t(p - piece))));
         ++p)
      ++found;
  }
  benchmark::DoNotOptimize(held.get());
  return found == 2;
}

void BM_LongLineInPipePieces(benchmark::State& state) {
  const size_t line_bytes = size_t(state.range(0)) << 20;
  const std::string stream = stream_of(line_bytes);
  // The memory of one pass, measured apart from the timed ones.
  const int64_t before = reset_peak_kib();
  if (!assemble(stream, line_bytes)) state.SkipWithError("a line came out wrong");
  const int64_t peak_held_kib = status_kib("VmHWM") - before;
  const auto ms = bench_pair::time_interleaved(
      state, [&] { return assemble(stream, line_bytes); }, [&] { return search_and_copy_once(stream); },
      "a line came out wrong");
  state.counters["line_mib"] = double(state.range(0));
  state.counters["assembler_ms"] = ms.path;
  state.counters["floor_ms"] = ms.floor;
  state.counters["over_floor"] = ms.path / ms.floor;
  state.counters["peak_held_over_line"] = double(peak_held_kib * 1024) / double(line_bytes);
}
BENCHMARK(BM_LongLineInPipePieces)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// A fault near the end of a request line whose arguments hold one long string, and the start of
// the error that names it.
struct Fault {
  const char* name;
  const char* tail;  // what ends the line after the string's content
  const char* error;
};
constexpr Fault kValid = {"valid", "\"}}", ""};
constexpr Fault kFaults[] = {
    {"object_not_closed", "\"}", "syntax error while parsing object - unexpected end of input"},
    {"string_not_closed", "", "invalid string: missing closing quote"},
    {"control_character", "\x01\"}}", "invalid string: control character U+0001"},
    {"invalid_utf8", "\xff\"}}", "invalid string: ill-formed UTF-8 byte"},
    {"lone_surrogate", "\\udc00\"}}", "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
    {"bad_escape", "\\q\"}}", "invalid string: forbidden character after backslash"},
};

// A request line of about line_bytes: a string of words in its arguments, ended as the fault ends it.
std::string request_line(size_t line_bytes, const Fault& fault) {
  std::string line = R"({"id":1,"cmd":"greet","args":{"name":"a","pad":")";
  constexpr std::string_view kWords = "lorem ipsum dolor sit amet ";
  while (line.size() + kWords.size() < line_bytes) line += kWords;
  line.append(line_bytes - std::min(line_bytes, line.size() + std::strlen(fault.tail)), 'x');
  return line + fault.tail;
}

struct ReadPeak {
  double peak_mib = 0;
  double millis = 0;
};

// Reads the line once as a front door does; none when the outcome is not the one expected (read,
// for an empty error; else refused with a message holding error).
std::optional<ReadPeak> read_line(const std::string& line, std::string_view error) {
  const int64_t before = reset_peak_kib();
  const auto start = std::chrono::steady_clock::now();
  {
    auto request = command_registry::read_request(line);
    const bool valid = error.empty();
    if (valid != bool(request)) return std::nullopt;
    if (!valid && request.error().message.find(error) == std::string::npos) return std::nullopt;
  }
  const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ReadPeak{double(status_kib("VmHWM") - before) / 1024.0, millis};
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Reads a valid line and a failing one of the same size three times, in turns, each made afresh
// by line(failing) as a front door receives it and dropped before the other's, and reports their
// peaks and times.
template <class Line>
void compare_peaks(benchmark::State& state, std::string_view error, Line line) {
  const double load_before = bench_machine::load_average();
  std::vector<double> valid_peaks, valid_ms, peaks, ms;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      for (const bool failing : {run % 2 == 1, run % 2 == 0}) {
        auto read = read_line(line(failing), failing ? error : std::string_view());
        if (!read) {
          state.SkipWithError("a line was not read as its kind reads");
          return;
        }
        (failing ? peaks : valid_peaks).push_back(read->peak_mib);
        (failing ? ms : valid_ms).push_back(read->millis);
      }
    }
  }
  std::sort(peaks.begin(), peaks.end());
  state.counters["line_mib"] = double(state.range(0));
  state.counters["valid_peak_mib"] = median_of(valid_peaks);
  state.counters["peak_min_mib"] = peaks.front();
  state.counters["peak_median_mib"] = peaks[1];
  state.counters["peak_max_mib"] = peaks.back();
  state.counters["over_valid"] = peaks[1] / median_of(valid_peaks);
  state.counters["valid_read_ms"] = median_of(valid_ms);
  state.counters["read_ms"] = median_of(ms);
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = bench_machine::load_average();
}

void BM_FailingLinePeak(benchmark::State& state) {
  const size_t line_bytes = size_t(state.range(0)) << 20;
  const Fault& fault = kFaults[state.range(1)];
  state.SetLabel(fault.name);
  compare_peaks(state, fault.error,
                [&](bool failing) { return request_line(line_bytes, failing ? fault : kValid); });
}
BENCHMARK(BM_FailingLinePeak)
    ->ArgsProduct({{64, 100}, {0, 1, 2, 3, 4, 5}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// BM_FailingNumberLinePeak: the same for a line whose arguments hold one long number that fails
// near its end, against a valid line with a long number of the same size ("0.000…1"): head, then
// the fill character to the line's size, then tail.
struct NumberFault {
  const char* name;
  const char* head;
  char fill;
  const char* tail;
  const char* error;
};
constexpr NumberFault kValidNumber = {"valid", "0.", '0', "1", ""};
constexpr NumberFault kNumberFaults[] = {
    {"exponent_without_digits", "0.", '0', "e", "invalid number; expected '+', '-', or digit after exponent"},
    {"digits_then_point", "1", '1', ".", "invalid number; expected digit after '.'"},
    {"digits_overflowing", "1", '1', "", "number overflow parsing"},
    {"exponent_sign_without_digits", "-1", '1', "e+", "invalid number; expected digit after exponent sign"},
};

std::string number_line(size_t line_bytes, const NumberFault& number) {
  std::string line = R"({"id":1,"cmd":"greet","args":{"name":"a","pad":)";
  line += number.head;
  const std::string tail = std::string(number.tail) + "}}";
  line.append(line_bytes - std::min(line_bytes, line.size() + tail.size()), number.fill);
  return line + tail;
}

void BM_FailingNumberLinePeak(benchmark::State& state) {
  const size_t line_bytes = size_t(state.range(0)) << 20;
  const NumberFault& fault = kNumberFaults[state.range(1)];
  state.SetLabel(fault.name);
  compare_peaks(state, fault.error,
                [&](bool failing) { return number_line(line_bytes, failing ? fault : kValidNumber); });
}
BENCHMARK(BM_FailingNumberLinePeak)
    ->ArgsProduct({{64, 100}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As the front doors' processes do: large blocks mapped on their own and given back when freed.
  memory_return::return_large_blocks_promptly();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
