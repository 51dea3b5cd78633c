/*
 * Turns lines of JSON read from a descriptor into turn/steer requests and reports their outcome as
 * events. Bytes pass from read through a LineAssembler to handle_control_line, which calls the
 * write function first and the sink last. ControlThread runs this loop on its own thread and puts
 * the gate's wait in front of each write. The turn loop and that thread share the gate, while the
 * destructor and the thread share the stop signal.
 */
#include "codex_adapter/steering.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/json_members.h"
#include "common/line_assembler.h"
#include "common/utf8.h"

namespace codex_adapter {

using common::Json;

namespace {

using common::json_or_null;

constexpr size_t kReadBuffer = 8192;

bool is_steer_marker(const Json& marker) { return marker == "steer" || marker == "steer_agent_run"; }

}  // namespace

void TurnStartedGate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

// The predicate is tested before sleeping and after each wake-up, so an earlier open() is not
// missed. The caller isn't told whether the gate opened or the deadline passed.
void TurnStartedGate::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  opened_.wait_until(lock, deadline, [&] { return open_; });
}

void handle_control_line(std::string_view line, const SteerTarget& target, const SteerWrite& write, const LineSink& sink) {
  const std::string_view trimmed = common::utf8::trim(line);
  if (trimmed.empty()) return;
  // Taken before the write, which may wait, so an event carries the time its line was taken up.
  const int64_t timestamp = now_ms();
  auto parsed = common::parse_json(trimmed);
  if (!parsed) {
    sink(Json{{"type", "provider_steer_failed"}, {"error", "Invalid control message JSON."}, {"timestamp", timestamp}});
    return;
  }
  const Json& message = *parsed;
  if (!message.is_object()) return;
  // A present "control_type" decides alone: {"control_type": "other", "type": "steer"} is ignored.
  auto marker = message.find("control_type");
  if (marker == message.end()) marker = message.find("type");
  if (marker == message.end() || !is_steer_marker(*marker)) return;

  // Echoed unchanged, whatever its JSON type, so the sender can match the event to its line.
  const Json key = message.contains("idempotency_key") ? message.at("idempotency_key") : Json(nullptr);
  auto content = get_string(message, "content");
  const std::string_view text = content ? common::utf8::trim(*content) : std::string_view();
  if (text.empty()) {
    sink(Json{{"type", "provider_steer_failed"},
              {"idempotency_key", key},
              {"error", "Steering message cannot be empty."},
              {"timestamp", timestamp}});
    return;
  }
  const Json request = {{"id", common::new_uuid_v4()},
                        {"method", "turn/steer"},
                        {"params",
                         {{"expectedTurnId", json_or_null(target.provider_turn_id)},
                          {"input", Json::array({Json{{"text", std::string(text)}, {"type", "text"}}})},
                          {"threadId", json_or_null(target.provider_thread_id)}}}};
  // Success means only that the request was written, so the ack does not say that the app-server
  // accepted the steer.
  if (auto written = write(request); !written) {
    sink(Json{{"type", "provider_steer_failed"},
              {"idempotency_key", key},
              {"error", written.error().message},
              {"timestamp", timestamp}});
    return;
  }
  sink(Json{{"type", "provider_steer_ack"},
            {"idempotency_key", key},
            {"provider_thread_id", json_or_null(target.provider_thread_id)},
            {"provider_turn_id", json_or_null(target.provider_turn_id)},
            {"timestamp", timestamp}});
}

namespace {

// A line that is not UTF-8 is no control line anybody wrote: it is skipped without an event.
void handle_raw_line(std::string_view line, const SteerTarget& target, const SteerWrite& write, const LineSink& sink) {
  if (common::utf8::is_valid(line)) handle_control_line(line, target, write, sink);
}

}  // namespace

void read_control_lines(int fd, const SteerTarget& target, const SteerWrite& write, const LineSink& sink,
                        const common::StopSignal* stop) {
  // Keeps an unfinished line between reads: one of 10000 bytes needs at least two reads of the
  // 8192-byte buffer.
  common::LineAssembler lines;
  const auto stopped = [stop] { return stop && stop->raised(); };
  // Each line is handled whole; after the stop no further line is.
  auto handle = [&](std::string_view line) { return handle_raw_line(line, target, write, sink), !stopped(); };
  char buffer[kReadBuffer];
  std::vector<pollfd> input;
  for (;;) {
    if (stop) {
      // Waits for input or the stop, whichever comes first; a poll that fails ends the reading as a
      // failed read does.
      input.assign({pollfd{fd, POLLIN, 0}});
      const int ready = stop->poll(input, -1);
      // Tested before the read, so input that arrives together with the stop stays unread.
      if (stopped()) return;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Returning here skips finish, so a stop leaves a half-received line unhandled, unlike end of
    // input.
    if (!lines.feed(std::string_view(buffer, static_cast<size_t>(n)), handle) || stopped()) return;
  }
  // A last line without its line break still counts.
  lines.finish(handle);
}

ControlThread::ControlThread(int fd, SteerTarget target, SteerWrite write, std::shared_ptr<TurnStartedGate> gate,
                             std::chrono::steady_clock::time_point hold_until, LineSink sink) {
  // The deadline is one fixed moment shared by all steers: with it at 1 s, a steer at 0.3 s waits
  // at most 0.7 s and one at 2 s not at all.
  SteerWrite held = [write = std::move(write), gate = std::move(gate), hold_until](const Json& request) {
    gate->wait_until(hold_until);
    return write(request);
  };
  try {
    thread_ = std::thread([this, fd, target = std::move(target), held = std::move(held), sink = std::move(sink)] {
      read_control_lines(fd, target, held, sink, &stop_);
    });
  } catch (const std::system_error&) {
    // Without a thread the turn runs on, unsteerable.
  }
}

ControlThread::~ControlThread() {
  // Must come before the join, which could otherwise wait for as long as the input stays open.
  stop_.raise();
  if (thread_.joinable()) thread_.join();
}

}  // namespace codex_adapter
