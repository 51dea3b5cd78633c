// Supervising a run's adapter child: every line it prints on standard output becomes an agent
// event (a JSON object with a string "type" as it came, any other line wrapped as "stdout"), every
// standard-error line a "stderr" event, and its end the closing "exit" event after finalisation
// and unregistering.
//
// The child's streams are read by the process module (process/streaming_child.h), which hands the
// lines and then the exit to the handlers here one at a time and in order, on the blocking pool:
// the run's lines are handled in the order they were read, and its exit after its last line. The
// handlers wait until the spawn has registered the run, so no line or exit of a fast child is
// handled against a run that is not registered yet.
//
// A process the child leaves behind holding its output delays the exit by at most 2 seconds (and
// the time the handlers take for what the child itself wrote before its exit) and is not ended
// with the run (only a stop or the shutdown ends it): what it writes later is still sent and
// journalled after the exit, folded into nothing, as the run state has gone. Of what is read after
// the child's own exit, the store keeps about kMaxStoredOutputAfterExitBytes, counted as stored
// (stored_bytes_of_output_line: journal rows and raw lines together), and the child's last lines
// still in its pipes when the exit is seen besides, up to their bytes more (process/output_lines.h);
// the rest is read and dropped, and once that output has ended, one line in the back-end log and
// one "stderr" event in the run's journal say how many bytes were dropped.
//
// Lines are bounded: a line is kept whole up to kMaxLineBytes; a longer one keeps its head and
// tail around the tool-output marker. Invalid UTF-8 is decoded lossily. A line nested deeper than
// kMaxEventNesting is not parsed: it is a "stdout" event holding the line as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/run_deps.h"
#include "agents/run_services.h"
#include "agents/run_state.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "process/streaming_child.h"

namespace agents {

inline constexpr size_t kMaxLineBytes = size_t{32} << 20;
inline constexpr size_t kMaxEventNesting = 128;
inline constexpr size_t kMaxStoredOutputAfterExitBytes = size_t{1} << 20;

// What the store keeps of one line of the child's output: the payload of its event's journal row
// (tool output bounded, text escaped as JSON), the raw line, and the rest of the two rows (ids,
// type, times, index entries). The process module counts the output read after the child's exit
// by it (process_stream::StreamOptions::output_after_exit_line_cost).
size_t stored_bytes_of_output_line(process_stream::OutputStream stream, std::string_view line);

// How the process module splits and bounds the child's lines.
process_stream::LineLimits run_line_limits();

// What one run's handlers share.
struct RunSupervision {
  app::AppHandle app;  // the clock, the event sink and the run's services' entry points
  // The store and run registry, taken when the run starts: no handler looks them up.
  RunDeps deps;
  std::string node_id;
  // The run's id and live state as registered (empty and null for a start without a run
  // context): the handlers fold and journal with these, without looking them up per line.
  std::string run_id;
  SharedRunState run_state;
  std::string auth_token;
  std::optional<std::string> login_profile_id;
  std::optional<std::string> trace_id;
  uint32_t pid = 0;
  bool stream_debug = false;
  bool verbose_lines = false;
  // (login profile id, runtime home) whose refreshed login is stored back after the exit.
  std::optional<std::pair<std::string, std::filesystem::path>> codex_auth;
  std::optional<std::pair<std::string, std::filesystem::path>> opencode_auth;
  RunServices services;
  // The run ends its place among the runs in flight when its exit has been handled.
  bool counts_in_flight = false;
  // The run whose MCP secret the exit handler revokes once the run has left the registry.
  std::optional<std::string> mcp_run_id;

  // The run's stream sequence: the first event gets 1.
  std::atomic<uint64_t> stream_seq{0};
  // Touched only by the handlers, which never overlap.
  bool first_stdout_seen = false;
  std::optional<std::string> upstream_provider;

  // Set once the spawn has registered the run (or given up); every handler waits for it.
  std::promise<void> registered;
  std::shared_future<void> registered_future = registered.get_future().share();

  RunSupervision(app::AppHandle app, RunDeps deps) : app(std::move(app)), deps(std::move(deps)) {}
};

// The run's stream handlers: standard output arrives in bursts (on_stdout_lines), so a burst of
// events shares one journal commit.
process_stream::StreamHandlers supervision_handlers(std::shared_ptr<RunSupervision> run);

// The event of one standard-output line, with its "stream_seq" and "stream_source".
common::Json stdout_line_event(std::string_view line, uint32_t pid, uint64_t stream_seq);
// A "stderr" event of the run's child holding text.
common::Json stderr_event(std::string text, uint32_t pid, uint64_t stream_seq);
// Whether arrays and objects in text nest deeper than limit (strings are skipped).
bool json_nesting_exceeds(std::string_view text, size_t limit);

// For a "provider_meta" event: 401 or 402 as they come, 400 or 429 with a quota or payment phrase
// in the message as 402; otherwise none.
std::optional<int> provider_capability_failure_status(const common::Json& event);

// "[RCSTRM] {message}" to the back-end log when enabled.
void stream_debug(bool enabled, std::string_view message);

// Folds a trace mark, stamped now, into a run's live state (never journalled or emitted).
void record_local_trace_event(RunStateCell& state, int64_t now, std::string_view trace_id, std::string_view name,
                              std::string_view source);

// "1", "yes" or "true", exactly.
bool env_switch_on(const char* name);

}  // namespace agents
