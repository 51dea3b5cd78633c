// Turning a user node and the part of its thread below it into a thread of its own.
//
// In one store write: an earlier conversion of the workspace under the same idempotency key, or
// of the same root, is answered as recorded and nothing changes. Otherwise the root must be a live
// user node with a live parent; the subtree is walked breadth-first through the root's own thread
// only (a child in another thread stays, with everything below it); no walked node may still be
// running. The new thread (source 'converted_subgraph', the root's former thread as its parent
// thread and its former parent as its anchor) takes every walked node: thread_id, payload keys
// "threadId"/"thread_id", "path_ids", "depth" and "updatedAt", and on the root "parentId"/"parent_id"
// null and a NULL parent_id column. The conversion is recorded and "thread.convert_subgraph" is
// queued with the idempotency key as mutation id. Any failure leaves nothing behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "db/store.h"
#include "db/workspaces/records.h"

namespace graph {

// The conversion's reply (JSON keys camelCase in this order).
struct ConvertSubgraphToThreadResult {
  db::ThreadSessionPayload thread;
  std::string conversion_id;
  std::string root_node_id;
  std::optional<std::string> source_thread_id;
  std::string target_thread_id;
  std::string original_parent_id;  // the new thread's anchor
  std::vector<std::string> moved_node_ids;  // root first, in walk order
};
constexpr auto describe(json_read::Tag<ConvertSubgraphToThreadResult>) {
  using json_fields::field;
  using R = ConvertSubgraphToThreadResult;
  return json_fields::record<R>(
      {.name = "ConvertSubgraphToThreadResult", .module_path = "db"}, field<"thread">(&R::thread),
      field<"conversion_id">(&R::conversion_id), field<"root_node_id">(&R::root_node_id),
      field<"source_thread_id">(&R::source_thread_id), field<"target_thread_id">(&R::target_thread_id),
      field<"original_parent_id">(&R::original_parent_id), field<"moved_node_ids">(&R::moved_node_ids));
}
using json_fields::writer::to_json;

// Statuses of a node whose run is not over yet; such a node is never moved.
bool is_active_node_status(std::string_view status);

// The four ids are trimmed; a blank one fails with "workspaceId, rootNodeId, idempotencyKey, and
// targetThreadId are required" before the store is touched. Then, in order: another user's
// workspace ("Workspace not found for active account."), a missing root ("Conversion root does not
// exist"), a root without parent ("Only a nested user node can be converted to a thread"), a root
// that is not a user node or whose parent is not live ("Only a nested user node with a valid
// anchor can be converted to a thread"), a running node ("Node {id} is still active; wait for it to
// finish before converting"), a taken target thread id ("UNIQUE constraint failed:
// thread_sessions.id").
Result<ConvertSubgraphToThreadResult> convert_subgraph_to_thread(db::Store& store, std::string_view workspace_id,
                                                                 std::string_view root_node_id,
                                                                 std::string_view idempotency_key,
                                                                 std::string_view target_thread_id,
                                                                 std::string_view current_user_id);

}  // namespace graph
