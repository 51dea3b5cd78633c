/*
 * Turns JSON values into lines on standard output and holds small helpers for reading JSON
 * objects. The emit functions build a record, pass it to the one shared LineWriter, and that
 * writer serializes it before taking its lock, so threads contend only for the write itself.
 */
#include "codex_adapter/output.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>

namespace codex_adapter {

using common::Json;

void LineWriter::write_raw_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  // The newline joins the buffer before the lock is taken, so no other thread's line can come
  // between a text and its end.
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;  // the reader is gone (EPIPE with SIGPIPE ignored): nothing more can be done
    }
    // write may accept fewer bytes than asked; the loop sends the rest while still holding the
    // lock.
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void LineWriter::write_line(const Json& value) { write_raw_line(common::to_compact(value)); }

LineWriter& stdout_writer() {
  // Built on first use, and the language makes that initialization happen once even when two
  // threads arrive together.
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<int64_t>(ms.count());
}

void emit(const Json& value) { stdout_writer().write_line(value); }

Json trace_line(std::string_view name, const Json& details) {
  return Json{{"type", "trace"},
              {"name", std::string(name)},
              {"source", std::string(kTraceSource)},
              {"ts", now_ms()},
              {"details", details}};
}

void emit_trace(std::string_view name, const Json& details) { emit(trace_line(name, details)); }

Json error_line(const AdapterError& error, int64_t timestamp) {
  return Json{{"type", "error"},
              {"content", "Codex adapter failed: " + error.message},
              {"provider_error_code", error.code},
              {"timestamp", timestamp}};
}

Json error_stop_line(int64_t timestamp) {
  return Json{{"type", "provider_stop"},     {"provider_stop_reason", "error"}, {"provider_status", "failed"},
              {"final_content", ""},         {"provider_thread_id", nullptr},   {"provider_turn_id", nullptr},
              {"timestamp", timestamp}};
}

void emit_error_pair(const AdapterError& error) {
  // The two lines take the lock separately, so a line from another thread may appear between them.
  emit(error_line(error, now_ms()));
  emit(error_stop_line(now_ms()));
}

Json field(const Json& value, std::string_view snake_key, std::string_view camel_key) {
  if (!value.is_object()) return nullptr;
  if (auto it = value.find(camel_key); it != value.end()) return *it;
  if (auto it = value.find(snake_key); it != value.end()) return *it;
  return nullptr;
}

std::optional<std::string> get_string(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json merge_object(Json base, const Json& extra) {
  if (!base.is_object() || !extra.is_object()) return base;
  // A key present in both takes the value from extra, and nested objects are replaced, not merged.
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

}  // namespace codex_adapter
