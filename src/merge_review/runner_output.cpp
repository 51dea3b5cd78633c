/*
 * Turns the runner's output lines into stored entries, log lines and page events. A batch of
 * standard output is first sorted into three lists, which are then stored, logged and sent in that
 * order, so an event goes out after the attempt to store its entry. A standard-error line takes
 * the same three steps by itself. Store and log results are dropped, so a failure there does not
 * hold back the events.
 */
#include "merge_review/runner_output.h"

#include <cstdint>

#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "merge_review/run_log.h"

namespace merge_review {

using common::Json;

namespace {

struct Entry {
  std::string event_type;
  std::string data;
};

void store_entries(db::Store* store, std::string_view run_id, const std::vector<Entry>& entries) {
  if (!store || entries.empty()) return;
  (void)store->write_grouped([&](db::Tx& tx) -> Status {
    // The first entry that fails ends the loop, and the rest of the batch is not tried.
    for (const Entry& entry : entries) TRY(db::telemetry::log_event(tx, run_id, entry.event_type, entry.data));
    return {};
  });
}

std::string runner_event_type(const Json& event) {
  auto type = event.find("type");
  if (type != event.end() && type->is_string()) return "merge_review:" + type->get<std::string>();
  return "merge_review:event";
}

}  // namespace

Json timeline_event(std::string_view run_id, std::string_view level, std::string_view message, int64_t unix_millis) {
  // A clock set before 1970 gives a negative time, which the unsigned cast would turn into a huge
  // number; the clamp sends -5 as 0.
  return Json{{"event",
               {{"level", level}, {"message", message}, {"timestamp", static_cast<uint64_t>(std::max<int64_t>(unix_millis, 0))}}},
              {"runId", run_id},
              {"type", "timeline"}};
}

void handle_stdout_lines(const app::AppHandle& app, db::Store* store, std::string_view run_id,
                         const std::vector<std::string>& lines, const RunnerEventHook& hook) {
  std::vector<Entry> entries;
  std::vector<std::string> log_lines;
  std::vector<std::pair<Json, bool>> events;  // (event, is a runner event)
  entries.reserve(lines.size());
  log_lines.reserve(lines.size());
  events.reserve(lines.size());
  // Read once, so the plain lines of one batch share a timestamp.
  const int64_t now = app.clock().now_unix_millis();
  for (const std::string& line : lines) {
    auto parsed = common::parse_json(line);
    if (parsed && parsed->is_object()) {
      Json event = std::move(*parsed);
      // A runId set by the runner is kept even when it differs; the entry and the log line are
      // still filed under run_id.
      if (!event.contains("runId")) event["runId"] = run_id;
      std::string text = common::to_compact(event);
      log_lines.push_back(run_log_line(run_id, "event", text));
      entries.push_back({runner_event_type(event), std::move(text)});
      events.emplace_back(std::move(event), true);
    } else {
      log_lines.push_back(run_log_line(run_id, "stdout", line));
      entries.push_back({"merge_review:stdout", line});
      events.emplace_back(timeline_event(run_id, "info", line, now), false);
    }
  }
  store_entries(store, run_id, entries);
  append_run_log_lines(app, log_lines);
  for (const auto& [event, from_runner] : events) {
    // The hook may be empty, and calling an empty std::function throws.
    if (from_runner && hook) hook(event);
    emit_review_event(app, event);
  }
}

void handle_stderr_line(const app::AppHandle& app, db::Store* store, std::string_view run_id, const std::string& line) {
  store_entries(store, run_id, {{"merge_review:stderr", line}});
  append_run_log_lines(app, {run_log_line(run_id, "stderr", line)});
  emit_review_event(app, timeline_event(run_id, "warning", line, app.clock().now_unix_millis()));
}

}  // namespace merge_review
