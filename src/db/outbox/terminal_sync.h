// Whether a node's terminal state is still on its way to the cloud.
#pragma once

#include <string_view>

#include "common/result.h"
#include "db/tx.h"

namespace db::outbox {

// True when the outbox holds a "node" row for node_id with event type "node.update_terminal" that
// is "pending" or "in_flight" (a retry will still deliver it).
Result<bool> has_retryable_terminal_node_sync(ReadTx& tx, std::string_view node_id);

}  // namespace db::outbox
