// Records of the run event journal (`agent_run_events`): the numbered events of each run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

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

// The page's form; "payload" stays a JSON string holding the event's text.
common::OrderedJson to_ordered_json(const AgentRunJournalEvent& event);

}  // namespace db
