/*
 * Collects replies and events as JSON array items and hands them out as one script for the page.
 */
#include "shell/page_messages.h"

namespace shell {

using common::Json;

bool PageMessages::add_reply(const Json& id, const command_registry::Reply& reply) {
  std::string message = "[\"r\"," + common::to_compact(id) + ",";
  message += reply ? "true," + common::to_compact(*reply) : "false," + common::to_compact(Json(reply.error()));
  message += "]";
  return add(message);
}

bool PageMessages::add_event(std::string_view name, const Json& payload) {
  return add_event_json(name, common::to_compact(payload));
}

// payload_json is inserted as it stands, so it must already be valid JSON; only the name is
// encoded here.
bool PageMessages::add_event_json(std::string_view name, std::string_view payload_json) {
  return add("[\"e\"," + common::to_compact(Json(std::string(name))) + "," + std::string(payload_json) + "]");
}

bool PageMessages::add(const std::string& message) {
  std::lock_guard lock(mutex_);
  bool first = pending_.empty();
  if (!first) pending_ += ',';
  pending_ += message;
  // True only for the first message since the queue was last emptied, so a caller can schedule one
  // delivery per batch.
  return first;
}

std::string PageMessages::take_script() {
  std::string messages;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock empties the queue in one step, so a message added later goes into
    // the next batch.
    messages.swap(pending_);
  }
  if (messages.empty()) return {};
  return "window.__QUILLBAY_IPC__&&window.__QUILLBAY_IPC__.deliver([" + messages + "]);";
}

}  // namespace shell
