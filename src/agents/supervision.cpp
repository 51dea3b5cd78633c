#include "agents/supervision.h"

#include <malloc.h>

#include <cstdlib>

#include "agents/agent_state.h"
#include "agents/emit.h"
#include "agents/event_keys.h"
#include "agents/finalize.h"
#include "agents/logged_write.h"
#include "agents/run_fold.h"
#include "app/mcp_context.h"
#include "common/ascii_case.h"
#include "common/json_scan.h"
#include "db/payload/tool_output.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "log/logging.h"
#include "process/stop_gate.h"

namespace agents {

using common::Json;

namespace {

std::string pid_text(uint32_t pid) { return std::to_string(pid); }

// The raw line in the session's telemetry; a failure is logged and the run goes on.
void log_raw_line(db::Store* store, std::string_view node_id, std::string_view type, std::string_view line) {
  if (!store) return;
  if (auto logged = store->write_grouped([&](db::Tx& tx) { return db::telemetry::log_event(tx, node_id, type, line); });
      !logged)
    log_failed_write("raw_line", node_id, logged.error());
}

JournalCompanion raw_line_writer(std::string_view node_id, std::string_view type, std::string_view line) {
  return [node_id, type, line](db::Tx& tx) { return db::telemetry::log_event(tx, node_id, type, line); };
}

// A stdout line's raw line, for an event of a burst. It holds two pointers only, which a
// std::function keeps without allocating: a burst makes one per line.
JournalCompanion stdout_line_writer(const std::string& node_id, const std::string& line) {
  return [node = &node_id, line = &line](db::Tx& tx) { return db::telemetry::log_event(tx, *node, "stdout", *line); };
}

void fold_event(const RunSupervision& run, const Json& event, bool check_forward, bool& forward) {
  forward = true;
  if (!run.run_state) return;
  auto locked = run.run_state->lock();
  if (!locked) return;
  if (check_forward && !should_forward_tool_output_event(**locked, event)) {
    forward = false;
    return;
  }
  update_run_state_from_event(**locked, event, run.app.clock().now_unix_millis());
}

// A stdout line's event, folded into the run's state; none when the line is not forwarded (a
// tool-output delta past its call's truncation).
std::optional<Json> fold_stdout_line(RunSupervision& run, const std::string& line) {
  if (run.verbose_lines) logging::backend_log("[RCSTRM] stdout_line pid=" + pid_text(run.pid) + " line=" + line);
  if (run.trace_id && !run.first_stdout_seen && run.run_state)
    record_local_trace_event(*run.run_state, run.app.clock().now_unix_millis(), *run.trace_id,
                             "native_first_stdout_line", "native");
  run.first_stdout_seen = true;

  Json event = stdout_line_event(line, run.pid, run.stream_seq.fetch_add(1) + 1);
  if (auto meta = event.find("meta"); meta != event.end() && meta->is_object())
    if (auto provider = meta->find("opencode_model_provider"); provider != meta->end() && provider->is_string())
      run.upstream_provider = provider->get<std::string>();
  if (run.upstream_provider && run.login_profile_id)
    if (auto status = provider_capability_failure_status(event)) {
      Status marked = run.services.mark_provider_failure(run.app, run.deps.store.get(), *run.login_profile_id,
                                                         *run.upstream_provider, *status);
      if (!marked)
        logging::backend_log("[LOGIN_PROFILE] event=provider_access_update_failed profile_id=" + *run.login_profile_id +
                             " err=" + marked.error());
    }
  if (run.login_profile_id)
    run.services.sync_auth_failure_from_event(run.app, run.deps.store.get(), *run.login_profile_id, event);

  bool forward = true;
  fold_event(run, event, /*check_forward=*/true, forward);
  if (!forward) return std::nullopt;
  return event;
}

bool ends_provider_turn(const Json& event) {
  auto type = event_type_of(event);
  return type == "stop" || type == "provider_stop";
}

// The lines read so far, in order. Forwarded events are emitted together (their journal rows and
// raw lines in one commit); the burst is sent before a line that is not forwarded (whose raw line is
// logged alone, keeping the log's order) and right after a stop, which then finalises the run state
// before any later line is folded.
void handle_stdout_lines(RunSupervision& run, const std::vector<std::string>& lines) {
  const std::string& node = run.node_id;
  std::vector<EventToEmit> burst;
  burst.reserve(lines.size());
  // The burst's raw lines, logged together in one statement loop.
  std::vector<std::string_view> raw_lines;
  raw_lines.reserve(lines.size());
  const JournalCompanion log_raw_lines = [&node, &raw_lines](db::Tx& tx) {
    return db::telemetry::log_events(tx, node, "stdout", raw_lines);
  };
  auto send = [&] {
    emit_agent_events_with(run.app, run.deps, node, std::move(burst), log_raw_lines);
    burst.clear();  // moved from: empty it for the next burst
    raw_lines.clear();
  };
  for (const std::string& line : lines) {
    auto event = fold_stdout_line(run, line);
    if (!event) {
      send();
      log_raw_line(run.deps.store.get(), node, "stdout", line);
      continue;
    }
    const bool stop = ends_provider_turn(*event);
    burst.push_back(EventToEmit{std::move(*event), stdout_line_writer(node, line)});
    raw_lines.push_back(line);
    if (stop) {
      send();
      (void)finalize_run_state_if_ready(run.app, run.deps, node, FinalizeCaller::output_reader);
      stream_debug(run.stream_debug, "terminal_stop_forwarded session_id=" + node);
    }
  }
  send();
}

void handle_stderr_line(RunSupervision& run, std::string line) {
  const std::string& node = run.node_id;
  if (run.verbose_lines) logging::backend_log("[RCSTRM] stderr_line pid=" + pid_text(run.pid) + " line=" + line);
  const std::string raw = line;
  Json event = stderr_event(std::move(line), run.pid, run.stream_seq.fetch_add(1) + 1);
  bool forward = true;
  fold_event(run, event, /*check_forward=*/false, forward);
  emit_agent_event_with(run.app, run.deps, node, event, raw_line_writer(node, "stderr", raw));
}

// The run's closing "exit" event, after its finalisation and unregistering.
void emit_exit_event(RunSupervision& run, const std::string& code_text, const std::optional<std::string>& status) {
  Json exit_event{{"agent_id", run.pid},
                  {"data", "Process finished with code " + code_text},
                  {"status", status ? Json(*status) : Json()},
                  {"stream_seq", run.stream_seq.fetch_add(1) + 1},
                  {"stream_source", "native_exit"},
                  {"type", "exit"}};
  emit_agent_event(run.app, run.deps, run.node_id, exit_event);
}

void handle_exit(RunSupervision& run, const Result<process_stream::StreamExit>& ended) {
  const std::string& node = run.node_id;
  std::optional<int> code;
  if (ended) code = ended->status.code();
  else logging::backend_log("[RCSTRM] child_poll_failed pid=" + pid_text(run.pid) + " err=" + ended.error());
  const std::string code_text = code ? std::to_string(*code) : "unknown";
  stream_debug(run.stream_debug, "child_exit_detected pid=" + pid_text(run.pid) + " status=" + code_text);

  // A child that ends while the application shuts down was most likely ended by the shutdown: the
  // run is left as it is (journal, unfinalised ledger row, worktree), and the next start finalises
  // it from its journal, resumes it or parks it, as after a crash. A finalisation already under way
  // on the output reader goes on, and so does the clean-up it left for the exit.
  const bool left_for_next_start = stop_gate::stop_begun();
  std::optional<std::string> status;
  if (left_for_next_start)
    logging::backend_log("[AGENT_WORKTREE] event=run_left_for_next_start node_id=" + node + " pid=" + pid_text(run.pid) +
                         " status=" + code_text);
  else
    status = finalize_run_state_if_ready(run.app, run.deps, node, FinalizeCaller::exit_waiter);
  AgentState* registry = run.deps.registry.get();
  if (registry) run_work_left_for_exit(*registry, node);

  if (run.codex_auth) {
    Status stored = run.services.persist_codex_auth_state(run.deps.store.get(), run.codex_auth->first, run.codex_auth->second);
    if (!stored)
      logging::backend_log("[AGENT_WORKTREE] event=codex_auth_state_persist_failed node_id=" + node +
                           " profile_id=" + run.codex_auth->first + " err=" + stored.error());
  }
  if (run.opencode_auth) {
    Status stored = run.services.persist_opencode_auth_state(run.deps.store.get(), run.opencode_auth->first, run.opencode_auth->second);
    if (!stored)
      logging::backend_log("[AGENT_WORKTREE] event=opencode_auth_state_persist_failed node_id=" + node +
                           " profile_id=" + run.opencode_auth->first + " err=" + stored.error());
  }

  if (registry) {
    Status removed = registry->remove_live_run(node, run.pid);
    if (!removed) logging::backend_log("[RCSTRM] unregister_failed session_id=" + node + " err=" + removed.error());
  }
  // Out of the registry, the run can no longer call the MCP server.
  if (run.mcp_run_id) app::revoke_mcp_run_secret(run.app, *run.mcp_run_id);
  if (!left_for_next_start) emit_exit_event(run, code_text, status);
  // Finalised and out of the registry, the run's state is read no more: it is let go now, before
  // the run counts as ended, not whenever the child's handlers are dropped.
  run.run_state.reset();
  // A run that printed much leaves its freed output buffers in the allocator's free lists, where
  // they would stay held for the life of the process: hand what is free back to the system. Not
  // while the application shuts down: the process is about to exit or replace its image, and the
  // trim's walk of the allocator's arenas races the threads ending with theirs (a crash seen there).
  if (!left_for_next_start) ::malloc_trim(0);
  if (run.counts_in_flight && registry) registry->runs_in_flight.end();
}

// Output read after the child's exit, past what is kept of it, has ended: the log and the run's
// journal say how much of it was dropped.
void handle_output_after_exit_dropped(RunSupervision& run, size_t dropped_bytes) {
  const std::string& node = run.node_id;
  logging::backend_log("[RCSTRM] output_after_exit_dropped session_id=" + node + " pid=" + pid_text(run.pid) +
                       " bytes=" + std::to_string(dropped_bytes));
  Json event = stderr_event("Dropped " + std::to_string(dropped_bytes) +
                                " bytes of output written after the run's exit: at most about 1 MiB of it is kept.",
                            run.pid, run.stream_seq.fetch_add(1) + 1);
  emit_agent_event(run.app, run.deps, node, event);
}

bool contains_ascii_lower(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// An unsigned decimal status: a JSON number, or digits with an optional leading "+".
std::optional<uint64_t> read_status_code(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return out;
}

}  // namespace

process_stream::LineLimits run_line_limits() {
  process_stream::LineLimits limits;
  limits.max_line_bytes = kMaxLineBytes;
  limits.overlong = process_stream::OverlongLine::keep_head_and_tail;
  limits.marker = std::string(tool_output::kMarker);
  return limits;
}

process_stream::StreamHandlers supervision_handlers(std::shared_ptr<RunSupervision> run) {
  process_stream::StreamHandlers handlers;
  handlers.on_stdout_lines = [run](std::vector<std::string> lines) {
    run->registered_future.wait();
    handle_stdout_lines(*run, lines);
  };
  handlers.on_stderr_line = [run](std::string line) {
    run->registered_future.wait();
    handle_stderr_line(*run, std::move(line));
  };
  handlers.on_exit = [run](Result<process_stream::StreamExit> ended) {
    run->registered_future.wait();
    handle_exit(*run, ended);
  };
  handlers.on_output_after_exit_dropped = [run](size_t dropped_bytes) {
    run->registered_future.wait();
    handle_output_after_exit_dropped(*run, dropped_bytes);
  };
  return handlers;
}

bool json_nesting_exceeds(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

// True unless the line plainly is no JSON object: after a byte-order mark and JSON white space the
// first character must be "{". Most lines an agent prints are plain text, and this spares each of
// them the parser (and the exception it throws on the first character).
bool may_be_json_object(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\r\n", common::json_text_start(line));
  return first != std::string_view::npos && line[first] == '{';
}

}  // namespace

Json stdout_line_event(std::string_view line, uint32_t pid, uint64_t stream_seq) {
  // The parser would take a NUL byte for the end of the text; any parse of ours refuses it.
  if (may_be_json_object(line) && line.find('\0') == std::string_view::npos &&
      !json_nesting_exceeds(line, kMaxEventNesting)) {
    // Only whether the line parses matters here, not why it does not: the parser answers a
    // discarded value instead of building an error.
    Json event = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (event.is_object() && event_type_of(event)) {
      auto& members = event.get_ref<Json::object_t&>();
      members.insert_or_assign("stream_seq", stream_seq);
      members.insert_or_assign("stream_source", "native_stdout");
      return event;
    }
  }
  return Json{{"agent_id", pid},
              {"data", std::string(line)},
              {"stream_seq", stream_seq},
              {"stream_source", "native_stdout"},
              {"type", "stdout"}};
}

Json stderr_event(std::string text, uint32_t pid, uint64_t stream_seq) {
  return Json{{"agent_id", pid},
              {"data", std::move(text)},
              {"stream_seq", stream_seq},
              {"stream_source", "native_stderr"},
              {"type", "stderr"}};
}

size_t stored_bytes_of_output_line(process_stream::OutputStream stream, std::string_view line) {
  // The widest process id and sequence number: the event is made before either is known.
  constexpr uint32_t kWidestPid = UINT32_MAX;
  constexpr uint64_t kWidestSeq = UINT64_MAX;
  // The two rows besides the payload and the line: with the ids of a run (UUIDs), its journal row
  // and that row's two index entries hold about 200 bytes, the raw line's row and its entries 120.
  constexpr size_t kRowBytes = 320;
  Json event = stream == process_stream::OutputStream::out ? stdout_line_event(line, kWidestPid, kWidestSeq)
                                                           : stderr_event(std::string(line), kWidestPid, kWidestSeq);
  tool_output::sanitize_tool_output_fields(event);
  return common::to_compact(event).size() + line.size() + kRowBytes;
}

std::optional<int> provider_capability_failure_status(const Json& event) {
  if (event_type_of(event) != "provider_meta") return std::nullopt;
  auto meta = event.find("meta");
  if (meta == event.end() || !meta->is_object()) return std::nullopt;
  auto status_value = meta->find("provider_error_status");
  if (status_value == meta->end()) return std::nullopt;
  auto status = read_status_code(*status_value);
  if (!status) return std::nullopt;
  if (*status == 401 || *status == 402) return static_cast<int>(*status);
  if (*status != 400 && *status != 429) return std::nullopt;
  std::string message;
  if (auto m = meta->find("provider_error_message"); m != meta->end() && m->is_string())
    message = common::ascii_lower(m->get_ref<const std::string&>());
  for (std::string_view phrase :
       {"insufficient_quota", "insufficient balance", "insufficient credit", "blocked_api_access", "payment required"})
    if (contains_ascii_lower(message, phrase)) return 402;
  return std::nullopt;
}

void stream_debug(bool enabled, std::string_view message) {
  if (enabled) logging::backend_log("[RCSTRM] " + std::string(message));
}

void record_local_trace_event(RunStateCell& state, int64_t now, std::string_view trace_id, std::string_view name,
                              std::string_view source) {
  Json event{{"name", std::string(name)},
             {"source", std::string(source)},
             {"trace_id", std::string(trace_id)},
             {"ts", std::max<int64_t>(now, 0)},
             {"type", "trace"}};
  if (auto locked = state.lock()) update_run_state_from_event(**locked, event, now);
}

bool env_switch_on(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return false;
  std::string_view v(value);
  return v == "1" || v == "yes" || v == "true";
}

}  // namespace agents
