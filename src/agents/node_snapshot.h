// The assistant node's final payload, written from a run's snapshot when the run ends, and two
// readers of a node's execution data (the run's AI label and an insight run's parent node).
#pragma once

#include <optional>
#include <string>

#include "agents/finalize.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace db {
class Store;
}

namespace agents {

inline constexpr size_t kAiLabelMaxChars = 80;

// The payload of the final node (keys sorted when serialised): id, role, workspace, parent,
// content, label, model and provider, agent, status, execution data, token counts, base and output
// commits, branch and "updatedAt" (milliseconds as decimal text). Built from the snapshot alone.
Result<common::Json> local_node_snapshot_payload(const AgentRunSnapshot& snapshot, int64_t now_unix_millis);

// Writes that payload through the graph store's node upsert. Fails with "Cannot persist local
// authoritative node without workspace id." (nothing written) or the store's text. The snapshot's
// content and timeline are lent to the payload while it is written out (not copied) and are back in
// the snapshot, unchanged, when this returns.
// A null store fails with "The store is not open." (after the payload's own checks).
Status persist_local_node_snapshot(const app::AppHandle& app, db::Store* store, AgentRunSnapshot& snapshot);

// The first present of meta "ai_label", "aiLabel", "agent_ai_label", "runtime_ai_label" when it is
// a text: fenced code blocks dropped, white space collapsed, quotes, dashes, dots and backticks
// trimmed from the ends, cut to 80 characters; none when nothing is left.
std::optional<std::string> ai_label_from_execution_data(const common::Json& execution_data);

// Meta "insight_parent_node_id", else the node's parent id.
std::optional<std::string> insight_parent_node_id_from_execution_data(const common::Json& execution_data);

}  // namespace agents
