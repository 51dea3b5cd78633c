// The running state of one Codex turn: created empty when the turn starts, filled by the thread
// stage and the notification loop, read by the completion step. Touched by the adapter's main
// thread only (the steering thread keeps its own copies of the two ids).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "codex_adapter/item_events.h"
#include "codex_adapter/message_stream.h"
#include "codex_adapter/structured_result.h"
#include "common/json.h"

namespace codex_adapter {

struct TurnState {
  std::optional<std::string> node_id;  // --node-id
  std::optional<std::string> provider_thread_id;
  std::optional<std::string> provider_turn_id;
  std::optional<std::string> provider_item_id;
  StructuredOutput structured_output;
  std::optional<common::Json> usage;
  std::optional<common::Json> provider_error;  // the latest classification
  std::set<std::string> provider_notification_methods;
  // Agent messages by item id: their text so far and the final response streamed from it.
  std::map<std::string, AgentMessageStream> messages_by_item;
  ToolOutputByItem tool_output_by_item;
  std::optional<int64_t> first_delta_ts;
  uint64_t delta_count = 0;
  bool first_event_seen = false;
  bool first_delta_seen = false;

  // The final content so far: the streamed final response of one message, or a text of its own.
  std::string final_content() const;
  void set_final_content(std::string text);
  void set_final_content_from_stream(const std::string& item_id);

  // The text of the latest agent message: a message's accumulated text, or a text of its own.
  std::string last_message_text() const;
  void set_last_message_text(std::string text);
  void set_last_message_from_stream(const std::string& item_id);

 private:
  // Both are kept as references to a message while it streams, so that a delta does not copy the
  // whole text so far.
  std::string final_content_;
  std::optional<std::string> final_content_item_;
  std::string last_message_text_;
  std::optional<std::string> last_message_item_;
};

}  // namespace codex_adapter
