// Local insights (`local_insights`): short findings about a workspace, each attached to one graph
// node.
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/tx.h"

namespace db::insights {

// The stored payload texts of the workspace's active, live insights, oldest local write first.
Result<std::vector<std::string>> list_active_insight_payloads(ReadTx& tx, std::string_view workspace_id);

// Records the server's acceptance of an insight event: server_ack_at = the current second as text,
// updated_at = the millisecond-shaped time text. A missing insight changes nothing.
Status mark_local_insight_persisted(Tx& tx, std::string_view insight_id);

}  // namespace db::insights
