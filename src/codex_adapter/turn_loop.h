// The notification loop of a running turn: every app-server notification becomes the agent event
// lines the application reads (tool use and results, streamed answer, thinking, usage, limits,
// errors), until "turn/completed" hands over to the completion step.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "codex_adapter/adapter_error.h"
#include "codex_adapter/output.h"
#include "codex_adapter/steering.h"
#include "codex_adapter/thread_selection.h"
#include "codex_adapter/turn_state.h"
#include "common/json.h"

namespace codex_adapter {

class JsonRpcClient;

class TurnLoop {
 public:
  TurnLoop(TurnState& state, ThreadChoice thread, bool raw_events, LineSink sink);

  // Opened at the first "turn/started", releasing the steers held until the turn is active.
  void set_turn_started_gate(std::shared_ptr<TurnStartedGate> gate) { turn_started_gate_ = std::move(gate); }

  // Handles one notification (params: its "params", an empty object when it had none). Returns the
  // exit code once "turn/completed" has ended the turn.
  std::optional<int> handle_notification(const std::string& method, const common::Json& params);

  // Reads the client's queued notifications first, then the app-server's output, until the turn
  // ends. Server requests are answered; messages without a string method are dropped. A read or
  // answer failure is the error.
  AdapterResult<int> run(JsonRpcClient& client);

 private:
  void on_error(const common::Json& params);
  void on_item_completed(const common::Json& params);
  void on_agent_message_delta(const common::Json& params);
  void on_agent_message_completed(const common::Json& item, const common::Json& params);
  void on_output_delta(const common::Json& params);

  TurnState& state_;
  ThreadChoice thread_;
  bool raw_events_;
  LineSink sink_;
  std::shared_ptr<TurnStartedGate> turn_started_gate_;
};

// The text an "error" notification reports: params "message" when it is a string, else
// params.error.message when that is a string (where the app-server nests it), else the compact
// JSON of the params.
std::string provider_error_text(const common::Json& params);

}  // namespace codex_adapter
