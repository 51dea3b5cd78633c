// Records of the run event journal (`agent_run_events`): the numbered events of each run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/json_fields.h"

namespace db {

// One row of agent_run_events. The payload is the stored JSON text, with over-long tool outputs
// bounded when it was read for replay. status and phase are the event's own texts, as given.
struct AgentRunJournalEvent {
  std::string run_id;
  std::string assistant_node_id;
  int64_t seq = 0;
  std::string event_type;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::string payload;
  int64_t timestamp = 0;
};

// The page's form (camelCase keys in field order); "payload" stays a JSON string holding the
// event's text.
constexpr auto describe(json_read::Tag<AgentRunJournalEvent>) {
  using json_fields::field;
  using R = AgentRunJournalEvent;
  return json_fields::record<R>({.name = "AgentRunJournalEvent", .module_path = "db"}, field<"run_id">(&R::run_id),
                                field<"assistant_node_id">(&R::assistant_node_id), field<"seq">(&R::seq),
                                field<"event_type">(&R::event_type), field<"status">(&R::status),
                                field<"phase">(&R::phase), field<"payload">(&R::payload),
                                field<"timestamp">(&R::timestamp));
}
using json_fields::writer::to_json;

}  // namespace db
