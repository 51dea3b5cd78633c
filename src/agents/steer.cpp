#include "agents/steer.h"

#include <cerrno>

#include "agents/emit.h"
#include "agents/run_fold.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "process/stop_gate.h"
#include "process/streaming_child.h"

namespace agents {

using common::Json;

std::string steer_control_line(std::string_view content, std::string_view idempotency_key, uint64_t timestamp_ms) {
  // Json keeps object keys sorted, which is the order the line needs.
  Json line{{"content", std::string(content)},
            {"control_type", "steer"},
            {"idempotency_key", std::string(idempotency_key)},
            {"timestamp", timestamp_ms},
            {"type", "steer_agent_run"}};
  return common::to_compact(line);
}

namespace {

// What a steer whose line did not go answers: the agent program's name stays out of it.
std::string steer_write_error(const child_pump::StdinError& error) {
  using Kind = child_pump::StdinError::Kind;
  switch (error.kind) {
    case Kind::timed_out: return std::string(kSteerTimedOutMessage);
    case Kind::failed: return error.os_error;
    case Kind::closed:
    case Kind::full: break;
  }
  // The child has ended: what a write to its pipe would say.
  return common::os_error_text(EPIPE);
}

}  // namespace

Status steer_agent_run_internal(const app::AppHandle& app, const RunDeps& deps, std::string assistant_node_id,
                                std::string content, std::string idempotency_key) {
  AgentState& state = *deps.registry;
  const std::string text(common::utf8::trim(content));
  if (text.empty()) return std::unexpected(std::string(kEmptySteerMessage));

  // A steer the application's stop cut short is not the run's failure: nothing is recorded for it.
  auto failed = [&](std::string_view error) {
    if (stop_gate::stop_begun()) return;
    emit_agent_event(app, deps, assistant_node_id,
                     Json{{"type", "provider_steer_failed"},
                          {"assistant_node_id", assistant_node_id},
                          {"idempotency_key", idempotency_key},
                          {"content", text},
                          {"error", std::string(error)}});
  };

  ChildHandle channel = TRY(state.control_channel(assistant_node_id));
  if (!channel) {
    failed(kNoControlChannelMessage);
    return std::unexpected("No active agent control channel found for " + assistant_node_id);
  }

  TRY(state.increment_user_steer_epoch(assistant_node_id));
  state.activity.bump();

  Json requested{{"type", "user_steer_requested"},
                 {"assistant_node_id", assistant_node_id},
                 {"idempotency_key", idempotency_key},
                 {"content", text}};
  if (SharedRunState run_state = TRY(state.run_state(assistant_node_id))) {
    auto run = TRY(run_state->lock());
    update_run_state_from_event(*run, requested, app.clock().now_unix_millis());
  }
  emit_agent_event(app, deps, assistant_node_id, requested);

  const int64_t now = app.clock().now_unix_millis();
  std::string line = steer_control_line(text, idempotency_key, now > 0 ? static_cast<uint64_t>(now) : 0);
  line += '\n';
  // The process module serialises writers and writes each line whole, so two steers never
  // interleave; a child that stopped reading holds this call for kSteerWriteWait at most.
  if (auto written = channel->write_line_within(std::move(line), kSteerWriteWait); !written) {
    const std::string error = steer_write_error(written.error());
    failed(error);
    return std::unexpected(error);
  }
  emit_agent_event(app, deps, assistant_node_id,
                   Json{{"type", "provider_steer_ack"},
                        {"assistant_node_id", assistant_node_id},
                        {"idempotency_key", idempotency_key}});
  return {};
}

Status steer_agent_run(const app::AppHandle& app, const RunDeps& deps, std::string assistant_node_id,
                       std::string content, std::string idempotency_key) {
  return steer_agent_run_internal(app, deps, std::move(assistant_node_id), std::move(content),
                                  std::move(idempotency_key));
}

}  // namespace agents
