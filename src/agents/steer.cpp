#include "agents/steer.h"

#include "agents/emit.h"
#include "agents/run_fold.h"
#include "common/json.h"
#include "common/utf8.h"
#include "process/stop_gate.h"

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
  // The process module serialises writers and queues each write whole, so two steers never
  // interleave. The steer is acknowledged only once the child's pipe has taken the whole line; a
  // child that stopped reading holds this call for kSteerWriteWait at most.
  Status written = channel->write_stdin_within(std::move(line), kSteerWriteWait);
  if (!written) {
    failed(written.error());
    return written;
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
