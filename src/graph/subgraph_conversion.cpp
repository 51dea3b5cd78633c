// The subgraph-to-thread conversion: lookups, the walk, the new thread, the moved nodes, the
// record and the outbox event, in one store write.
#include "graph/subgraph_conversion.h"

#include <array>
#include <unordered_map>

#include "common/ascii_case.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "db/graph_edits/graph_edits.h"
#include "db/outbox/outbox.h"
#include "db/store_clock.h"
#include "db/workspaces/workspaces.h"

namespace graph {

using common::ascii_lower;

using common::Json;
using db::graph_edits::ConversionNode;

namespace {

// Run statuses before the end of a run: the runner's own ("queued" … "cancelling") and the
// launch's ("creating" … "finalizing"), which start-up reconciliation also treats as live. A run
// still finalising would write its old thread back over a moved node.
constexpr std::array<std::string_view, 11> kActiveStatuses = {
    "queued", "pending", "running", "working", "starting", "streaming", "cancelling",
    "creating", "initializing", "preparing_worktree", "finalizing"};

// Reads the recorded JSON list back into ids. Text that does not parse or is not an array gives an
// empty list, and one item that is not a string discards the ids gathered so far: ["a", 1] yields
// nothing, not "a".
std::vector<std::string> moved_ids_from_json(std::string_view text) {
  std::vector<std::string> ids;
  auto parsed = common::parse_json(text);
  if (!parsed || !parsed->is_array()) return ids;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

// Rebuilds the reply of an earlier conversion from its stored row, so a repeated request is
// answered without walking or writing. The row is taken by value because its strings are moved
// out.
ConvertSubgraphToThreadResult recorded_result(db::graph_edits::StoredConversion stored) {
  ConvertSubgraphToThreadResult result;
  result.moved_node_ids = moved_ids_from_json(stored.moved_node_ids_json);
  result.thread = std::move(stored.thread);
  result.conversion_id = std::move(stored.id);
  result.root_node_id = std::move(stored.root_node_id);
  result.source_thread_id = std::move(stored.source_thread_id);
  result.target_thread_id = std::move(stored.target_thread_id);
  result.original_parent_id = std::move(stored.original_parent_id);
  return result;
}

// The node's payload with the conversion's keys; a payload that is not an object stays as it is,
// one that is missing or not JSON starts empty.
std::string moved_payload(const ConversionNode& node, bool is_root, std::string_view target_thread_id,
                          const std::vector<std::string>& path_ids, std::string_view updated_at) {
  Json payload = Json::object();
  if (node.payload_json)
    if (auto parsed = common::parse_json(*node.payload_json)) payload = std::move(*parsed);
  if (payload.is_object()) {
    // Both spellings of the key are rewritten together, so a reader of either one sees the new
    // thread.
    payload["threadId"] = target_thread_id;
    payload["thread_id"] = target_thread_id;
    // Only the root loses its parent; the other nodes keep their parent keys, since their parents
    // move along with them.
    if (is_root) {
      payload["parentId"] = nullptr;
      payload["parent_id"] = nullptr;
    }
    // path_ids lists the ancestors from the new root down to the direct parent, and depth is its
    // length: the root gets [] and 0, a grandchild gets [root, child] and 2.
    payload["path_ids"] = path_ids;
    payload["depth"] = path_ids.size();
    payload["updatedAt"] = updated_at;
  }
  return common::to_compact(payload);
}

// The request's ids after trimming, held as owned strings. convert_in relies on none of them being
// blank.
struct ConversionIds {
  std::string workspace;
  std::string root;
  std::string key;
  std::string target;
};

// Runs inside the caller's write transaction. The refusals all come before the first insert, and a
// later failure is returned as an error so that the whole write is dropped.
Result<ConvertSubgraphToThreadResult> convert_in(db::Tx& tx, const ConversionIds& ids,
                                                 std::string_view current_user_id) {
  using db::graph_edits::ConversionLookup;
  // Ownership comes first, so that a recorded conversion is not handed to a user who does not own
  // the workspace.
  TRY(db::workspaces::check_workspace_owner(tx, ids.workspace, current_user_id));
  // Both lookups must precede the checks on the root: a converted root has no parent any more, so
  // a retry would otherwise be refused as not nested. The key is tried before the root, and a
  // match by either returns the recorded target thread, even if this request names another one.
  if (auto found = TRY(db::graph_edits::find_conversion(tx, ids.workspace, ConversionLookup::idempotency_key, ids.key)))
    return recorded_result(std::move(*found));
  if (auto found = TRY(db::graph_edits::find_conversion(tx, ids.workspace, ConversionLookup::root_node_id, ids.root)))
    return recorded_result(std::move(*found));

  auto root_row = TRY(db::graph_edits::get_live_conversion_node(tx, ids.workspace, ids.root));
  if (!root_row) return fail("Conversion root does not exist");
  // From here on the parent id is known to be present and not empty, which the dereferences below
  // depend on.
  if (!root_row->parent_id || root_row->parent_id->empty())
    return fail("Only a nested user node can be converted to a thread");
  // The parent is looked up only for a user node. A store failure in that lookup is returned as
  // itself, not as the anchor message.
  if (root_row->role != "user" ||
      !TRY(db::graph_edits::get_live_conversion_node(tx, ids.workspace, *root_row->parent_id)))
    return fail("Only a nested user node with a valid anchor can be converted to a thread");

  // The walk stays in the root's thread; a parent always comes before its children.
  const std::vector<ConversionNode> moved =
      TRY(db::graph_edits::walk_live_thread_subtree(tx, ids.workspace, ids.root, root_row->thread_id));
  // Guards front() below and confirms that the walk began at the requested root.
  if (moved.empty() || moved.front().id != ids.root) return fail("Conversion root does not exist");
  const ConversionNode& root = moved.front();
  // The whole subtree is checked before anything is written. A node without a status does not
  // block the conversion.
  for (const ConversionNode& node : moved)
    if (node.status && is_active_node_status(*node.status))
      return fail("Node " + node.id + " is still active; wait for it to finish before converting");

  // The time is read once as text and once as seconds, so the thread, its nodes and the record
  // carry the same stamps.
  const std::string now_text = db::chrono_like_now(tx.clock());
  const int64_t now = tx.now_unix_seconds();
  const std::string title(common::utf8::trim(root.content));

  const db::graph_edits::ConvertedThreadRow thread{.id = ids.target,
                                                   .workspace_id = ids.workspace,
                                                   .title = title,
                                                   .base_commit_sha = root.base_commit_sha,
                                                   .first_message_id = root.id,
                                                   .parent_thread_id = root.thread_id,
                                                   .anchor_node_id = *root.parent_id,
                                                   .created_at = now_text,
                                                   .local_updated_at = now};
  // A target id that is already taken fails here, before any node is rewritten.
  TRY(db::graph_edits::insert_converted_thread(tx, thread));

  // A parent always comes before its children in walk order, so its path is ready.
  std::unordered_map<std::string_view, std::vector<std::string>> paths;
  std::vector<std::string> moved_ids;
  moved_ids.reserve(moved.size());
  for (const ConversionNode& node : moved) {
    // Compares addresses, not ids; this works because root refers to the first element of the same
    // vector.
    const bool is_root = &node == &root;
    std::vector<std::string> path;
    if (!is_root) {
      // The parent's path is copied, not moved, because siblings need it too. For a chain R, C, G
      // the paths become [], [R] and [R, C]. at() would throw if a parent had not been visited
      // yet.
      path = paths.at(*node.parent_id);
      path.push_back(*node.parent_id);
    }
    const std::string payload = moved_payload(node, is_root, ids.target, path, now_text);
    TRY(db::graph_edits::write_moved_node(tx, node.id, is_root, ids.target, payload, now_text, now));
    // The map's keys are views into the ids held by moved, so that vector must stay unchanged
    // while the map is in use. The path is moved only now, after the payload has been built from
    // it.
    paths.emplace(node.id, std::move(path));
    moved_ids.push_back(node.id);
  }

  // root still holds the values read before the rows were rewritten, so its thread_id and
  // parent_id here are the former ones.
  const db::graph_edits::ConversionRow record{.id = common::new_uuid_v4(),
                                              .workspace_id = ids.workspace,
                                              .idempotency_key = ids.key,
                                              .root_node_id = ids.root,
                                              .source_thread_id = root.thread_id,
                                              .target_thread_id = ids.target,
                                              .original_parent_id = *root.parent_id,
                                              .moved_node_ids_json = common::to_compact(Json(moved_ids)),
                                              .created_at = now_text};
  TRY(db::graph_edits::insert_conversion(tx, record));

  common::OrderedJson event = common::OrderedJson::object();
  event["idempotencyKey"] = ids.key;
  event["rootNodeId"] = ids.root;
  event["targetThreadId"] = ids.target;
  // Queued in the same transaction as the moves, with the idempotency key as the last argument, so
  // the event exists only if the conversion commits.
  TRY(db::outbox::enqueue_local_sync_event(tx, ids.workspace, std::string(current_user_id), "thread_conversion",
                                           ids.root, "thread.convert_subgraph", common::to_compact(event), ids.key));

  ConvertSubgraphToThreadResult result;
  result.thread.id = ids.target;
  result.thread.workspace_id = ids.workspace;
  // Blank root content leaves the reply's title unset instead of empty.
  if (!title.empty()) result.thread.title = title;
  result.thread.status = "active";
  result.thread.created_at = now_text;
  result.thread.updated_at = now_text;
  result.thread.base_commit_sha = root.base_commit_sha;
  result.thread.first_message_id = root.id;
  result.thread.parent_thread_id = root.thread_id;
  result.thread.source = "converted_subgraph";
  result.thread.anchor_node_id = *root.parent_id;
  result.conversion_id = record.id;
  result.root_node_id = ids.root;
  result.source_thread_id = root.thread_id;
  result.target_thread_id = ids.target;
  result.original_parent_id = *root.parent_id;
  // Moved out last, as the record above has already serialised the list.
  result.moved_node_ids = std::move(moved_ids);
  return result;
}

}  // namespace

// The comparison ignores ASCII case, so "Running" counts as active; apart from case the whole text
// must match.
bool is_active_node_status(std::string_view status) {
  const std::string lowered = ascii_lower(status);
  for (std::string_view active : kActiveStatuses)
    if (lowered == active) return true;
  return false;
}

Result<ConvertSubgraphToThreadResult> convert_subgraph_to_thread(db::Store& store, std::string_view workspace_id,
                                                                 std::string_view root_node_id,
                                                                 std::string_view idempotency_key,
                                                                 std::string_view target_thread_id,
                                                                 std::string_view current_user_id) {
  // Trimming happens before the lookups, so " k1 " and "k1" are the same idempotency key. The user
  // id is passed on as received.
  const ConversionIds ids{std::string(common::utf8::trim(workspace_id)), std::string(common::utf8::trim(root_node_id)),
                          std::string(common::utf8::trim(idempotency_key)),
                          std::string(common::utf8::trim(target_thread_id))};
  if (ids.workspace.empty() || ids.root.empty() || ids.key.empty() || ids.target.empty())
    return fail("workspaceId, rootNodeId, idempotencyKey, and targetThreadId are required");
  return store.write([&](db::Tx& tx) { return convert_in(tx, ids, current_user_id); });
}

}  // namespace graph
