// An agent adapter's standard output as a run reads it: split into lines with the run's limits
// (the bound lowered so that fuzz inputs reach it; an overlong line keeps its head and tail), each
// line turned into the run's event.
//
// Properties: the stream's line properties (support/line_stream.h); every line gives exactly one
// event with the run's sequence number and source; a JSON object with a text "type", nested no
// deeper than the event limit, is that event; anything else (other text, other JSON, JSON nested
// past the limit) is a "stdout" event holding the line as it was read.
#include "agents/supervision.h"
#include "support/fuzz_check.h"
#include "support/json_events.h"
#include "support/line_stream.h"

namespace {

using common::Json;

// The deepest nesting of valid JSON text, read by the JSON library's event parser; none for text
// that is not one JSON value.
struct DepthOracle : fuzz::JsonEvents {
  size_t depth = 0, max_depth = 0;
  bool start_object(std::size_t) override { return max_depth = std::max(max_depth, ++depth), true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return max_depth = std::max(max_depth, ++depth), true; }
  bool end_array() override { return --depth, true; }
  bool key(string_t&) override { return true; }
};

std::optional<size_t> json_depth(std::string_view text) {
  DepthOracle oracle;
  if (oracle.read(text)) return oracle.max_depth;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  process_stream::LineLimits limits = agents::run_line_limits();
  limits.max_line_bytes = 512;
  const auto lines = fuzz::split_checked(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  uint64_t seq = 0;
  for (const fuzz::StreamLine& l : lines) {
    const Json event = agents::stdout_line_event(l.line, 4242, ++seq);
    FUZZ_CHECK(event.is_object(), "every line is one event");
    FUZZ_CHECK(event.value("stream_seq", Json()) == seq, "every event carries the run's sequence number");
    FUZZ_CHECK(event.value("stream_source", Json()) == "native_stdout", "every event names its source");
    FUZZ_CHECK(event.contains("type") && event.at("type").is_string(), "every event has a text type");

    const auto depth = json_depth(l.line);
    bool is_event = false;
    if (depth && *depth <= agents::kMaxEventNesting) {
      const Json parsed = Json::parse(l.line);
      is_event = parsed.is_object() && parsed.contains("type") && parsed.at("type").is_string();
    }
    if (is_event) {
      FUZZ_CHECK(event.at("type") == Json::parse(l.line).at("type"), "an event line keeps its type");
      fuzz::note_outcome("event");
    } else {
      FUZZ_CHECK(event.at("type") == "stdout" && event.value("data", Json()) == l.line,
                 "any other line is a stdout event holding the line");
      fuzz::note_outcome(depth && *depth > agents::kMaxEventNesting ? "stdout: nested past the limit" : "stdout");
    }
  }
  return 0;
}
