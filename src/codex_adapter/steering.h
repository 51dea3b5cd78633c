// The steering channel of a running turn: control lines on the adapter's standard input become
// "turn/steer" requests on the running thread and turn, each acknowledged or refused with an agent
// event line. It runs on a thread of its own, so a steer never waits for the turn loop, and that
// thread ends with the turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "codex_adapter/adapter_error.h"
#include "codex_adapter/output.h"
#include "common/json.h"
#include "common/stop_signal.h"

namespace codex_adapter {

// The thread and turn a steer goes to: the ids as they were right after turn/start.
struct SteerTarget {
  std::optional<std::string> provider_thread_id;
  std::optional<std::string> provider_turn_id;
};

// Writes one request line to the app-server (JsonRpcWriter::write in the adapter).
using SteerWrite = std::function<AdapterResult<void>(const common::Json& request)>;

// Opened by the turn loop once the app-server reports the turn started. The app-server refuses a
// steer that arrives before ("no active turn to steer"), and the refusal would only reach the
// loop, which drops replies; so steers wait here, at most until a deadline.
class TurnStartedGate {
 public:
  void open();
  // Returns once open, or at the deadline.
  void wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// How long after turn/start a steer waits for the turn to be reported started.
inline constexpr std::chrono::seconds kSteerHoldLimit{1};
// How long a steer waits for the app-server to take its line; it is acknowledged only then.
inline constexpr std::chrono::seconds kSteerWriteWait{5};

// Handles one control line (already decoded as UTF-8): blank lines and lines without a steer
// marker ("control_type" when present, else "type": "steer" or "steer_agent_run") produce
// nothing; otherwise exactly one event: "provider_steer_failed" ("Invalid control message JSON.",
// "Steering message cannot be empty.", or the write's error) or "provider_steer_ack". The request
// carries a new UUID id and {"expectedTurnId", "input": [{"text": trimmed content, "type": "text"}],
// "threadId"}.
void handle_control_line(std::string_view line, const SteerTarget& target, const SteerWrite& write, const LineSink& sink);

// Reads control lines from fd until end of input or a read error other than EINTR, or, with a
// stop, once it is raised: the line being handled is finished, and what is left unread stays
// unread. A line that is not valid UTF-8 cannot be read as a control line and is skipped without
// any event.
void read_control_lines(int fd, const SteerTarget& target, const SteerWrite& write, const LineSink& sink,
                        const common::StopSignal* stop = nullptr);

// The channel on an input (the adapter's standard input), read on a thread of its own for as long
// as the channel lives. Each write first waits on the gate, at most until hold_until. Its end
// stops the reading and joins the thread: a steer being handled then is finished (within its
// bounds, the gate's hold and kSteerWriteWait), and the input is read no further, however long it
// stays open, so the thread never runs on into the adapter process's exit. When no thread can be
// started the turn runs on, unsteerable.
class ControlThread {
 public:
  ControlThread(int fd, SteerTarget target, SteerWrite write, std::shared_ptr<TurnStartedGate> gate,
                std::chrono::steady_clock::time_point hold_until, LineSink sink);
  ~ControlThread();
  ControlThread(const ControlThread&) = delete;
  ControlThread& operator=(const ControlThread&) = delete;

 private:
  common::StopSignal stop_;
  std::thread thread_;
};

}  // namespace codex_adapter
