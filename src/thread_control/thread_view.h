// The compact view of one thread that "show_thread" answers: the thread's nodes as a tree (parents
// outside the thread make roots; nodes caught in a parent cycle are counted but not shown) and the
// same tree as text lines "{indent}{User|Agent}: {text}{ [status]} ({id})".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/workspaces/records.h"

namespace thread_control {

// The status shown for an assistant node (its id, its payload); its error ends the view.
using AssistantStatus = std::function<Result<std::string>(const std::string& id, const common::Json& payload)>;

// The view of thread over its nodes' payloads, given in the store's order:
// {"nodeCount", "nodes", "threadId", "title", "tree", "workspaceId"}. Nodes are ordered by their
// trimmed "createdAt" text (stable; none sorts first).
Result<common::Json> render_thread_view(const db::ThreadSessionPayload& thread, std::vector<common::Json> payloads,
                                        const AssistantStatus& assistant_status);

}  // namespace thread_control
