// The adapter's standard output: one compact JSON object per line, keys in ascending byte order at
// every depth (objects are common::Json, a sorted map), written whole and in order. These are the
// only writers of the adapter's standard output; the main thread and a turn's steering thread both
// use them, so every line goes out in a single locked write.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "codex_adapter/adapter_error.h"
#include "common/json.h"

namespace codex_adapter {

// Writes whole lines to one file descriptor. Each line is one write(2) loop under the writer's
// lock: there is no user-space buffer, so a written line is already flushed. A failed write
// (the reader went away) is ignored: the line has been handed over as far as it can be.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void write_line(const common::Json& value);
  void write_raw_line(std::string_view text);  // text without its "\n"

 private:
  int fd_;
  std::mutex mutex_;
};

// The writer of the process's standard output (a named singleton).
LineWriter& stdout_writer();

// Milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
int64_t now_ms();

// One output line on standard output.
void emit(const common::Json& value);
// One trace line: {"details", "name", "source": "quillbay-codex-adapter", "ts", "type": "trace"}.
void emit_trace(std::string_view name, const common::Json& details);
common::Json trace_line(std::string_view name, const common::Json& details);

// Where a turn's lines go: emit in the adapter; tests collect them.
using LineSink = std::function<void(const common::Json&)>;
inline constexpr std::string_view kTraceSource = "quillbay-codex-adapter";

// The two lines that end a failed mode: "error" with "Codex adapter failed: {message}" and the
// code, then a failed "provider_stop", each with its own timestamp.
common::Json error_line(const AdapterError& error, int64_t timestamp);
common::Json error_stop_line(int64_t timestamp);
void emit_error_pair(const AdapterError& error);

// value[camel_key] when present (even null), else value[snake_key] when present, else null; null
// for a value that is not an object.
common::Json field(const common::Json& value, std::string_view snake_key, std::string_view camel_key);
// value[key] when it is a string.
std::optional<std::string> get_string(const common::Json& value, std::string_view key);
// Copies every member of extra into base (shallow) when both are objects; else base unchanged.
common::Json merge_object(common::Json base, const common::Json& extra);

}  // namespace codex_adapter
