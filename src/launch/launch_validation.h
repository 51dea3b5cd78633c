// The checks every launch passes before it claims its request row, writes a node or builds a plan.
// Both return the first failure as the message the launch reports unchanged; neither writes.
#pragma once

#include "common/result.h"
#include "db/tx.h"
#include "launch/launch_request.h"

namespace agent_launch {

// The request by itself, in this order (request ids compared exactly as sent, payload values
// trimmed):
//   "{field} is required."   first blank of requestId, runId, workspaceId, baseCommit, userNodeId,
//                            assistantNodeId, userPrompt, agentType, currentUserId
//   "agentType must be codex, claude, or opencode."
//   "permissionMode must be full-access, safe-write, or fully-isolated."   (exact texts only)
//   "Invalid run id `{}`: must be a single path component"   (also "user node id", "assistant node
//                            id"): these ids become worktree, branch and artifact paths
//   "Preallocated node payload IDs do not match the launch request."
//   "Preallocated node payload roles do not match the launch request."
//   "The user node parent does not match parentNodeId."
//   "The assistant node must be a child of the preallocated user node."
//   "The {user|assistant} node belongs to a different workspace." / "... different thread."
Status validate_request(const AgentLaunchRequest& request);

// The request against the stored graph, inside the caller's read:
//   "Thread {} does not exist." / "Thread {} does not belong to workspace {}."   (with a threadId)
//   for parentNodeId, contextParentNodeId and baseNodeId, each id read once:
//   "Node {} does not exist." / "Node {} does not belong to workspace {}." /
//   "Node {} has invalid persisted data: {parser}" / "Node {} belongs to a different thread."
// Store errors pass through.
Status validate_graph_scope(db::ReadTx& tx, const AgentLaunchRequest& request);

}  // namespace agent_launch
