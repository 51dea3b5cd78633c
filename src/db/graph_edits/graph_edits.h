// The user's edits of the graph tables: node payload rewrites (tags, highlights, collapse),
// tombstones of branches and workspaces with their listings, and the rows of a subgraph-to-thread
// conversion. Only the SQL lives here; the rules are the graph subsystem's (src/graph/).
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
// Graph rows are never deleted: a tombstone is a non-NULL `deleted_at`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/graph_edits/records.h"
#include "db/tx.h"

namespace db::graph_edits {

// ---- Node payloads ---------------------------------------------------------------------------

// The payload text of the live node with this id in this workspace; none for a missing or
// tombstoned node, a node of another workspace, or a NULL payload.
Result<std::optional<std::string>> live_node_payload(ReadTx& tx, std::string_view workspace_id,
                                                     std::string_view node_id);
// Replaces the live node's payload_json, updated_at and local_updated_at; nothing else changes.
Status write_live_node_payload(Tx& tx, std::string_view workspace_id, std::string_view node_id,
                               std::string_view payload_json, std::string_view updated_at, int64_t local_updated_at);

// ---- Tombstones ------------------------------------------------------------------------------

// The workspace of the node row with this id, tombstoned rows included; none without a row.
Result<std::optional<std::string>> node_workspace_id(ReadTx& tx, std::string_view node_id);

// Every tombstone of nodes keeps one rule: a node whose run the ledger shows admitted and not yet
// ended (db::is_unfinished: "accepted" to "finalizing", its agent spawned or not) is never taken,
// since a stop finds its run through the run's live node. Such a tombstone is refused, writing
// nothing (the caller's transaction rolls back), with "Node {id} has a running agent; stop it
// before deleting its branch." (or "... its workspace."), naming the first such node by id. Read in
// the caller's transaction; admission refuses a deleted node in its own, so of a deletion and a
// run's start the first to commit wins.

// Tombstones the root (a placeholder row of role 'unknown' when it has none; an existing row keeps
// every column but workspace_id, deleted_at and local_updated_at) and every node of the workspace
// below it by `parent_id`, tombstoned ones included, each with deleted_at and local_updated_at.
// Each id is visited once, so a cycle of parent links ends.
Status tombstone_branch(Tx& tx, std::string_view workspace_id, std::string_view root_node_id,
                        std::string_view deleted_at, int64_t local_updated_at);

// Tombstones the workspace (a 'sync_pending' placeholder row owned by user_id when it has none; an
// existing row keeps its owner, or takes user_id when it has none, and becomes 'sync_pending' with
// cloud backup, else 'local_only') and its live nodes; nodes tombstoned earlier keep their times.
Status tombstone_workspace(Tx& tx, std::string_view workspace_id, std::string_view user_id,
                           std::string_view deleted_at, int64_t local_updated_at);

// The workspace's tombstoned nodes, oldest local change first.
Result<std::vector<LocalDeletedNodeRoot>> list_deleted_node_roots(ReadTx& tx, std::string_view workspace_id);
// The ids of every user's tombstoned workspaces, oldest local change first.
Result<std::vector<std::string>> list_deleted_workspace_ids(ReadTx& tx);

// ---- Subgraph conversions --------------------------------------------------------------------

enum class ConversionLookup { idempotency_key, root_node_id };
// The workspace's conversion recorded under this idempotency key or for this root, with its
// target thread as stored now (archived or not).
Result<std::optional<StoredConversion>> find_conversion(ReadTx& tx, std::string_view workspace_id,
                                                        ConversionLookup by, std::string_view value);

// The live node of the workspace with this id, and every live node of the workspace below it that
// is in the same thread (thread_id NULL counts as one thread), reached through parents that are;
// a node of another thread is left out with everything below it. Breadth-first: by depth, then
// in order of creation, so a parent always comes before its children. Each node comes once, so a
// cycle of parent links ends. Empty when the root is not live in the workspace.
Result<std::vector<ConversionNode>> walk_live_thread_subtree(ReadTx& tx, std::string_view workspace_id,
                                                             std::string_view root_node_id,
                                                             const std::optional<std::string>& thread_id);
// The live node of the workspace with this id; none when there is none.
Result<std::optional<ConversionNode>> get_live_conversion_node(ReadTx& tx, std::string_view workspace_id,
                                                               std::string_view node_id);

// Inserts the new thread; an id that is already taken fails with SQLite's constraint text
// ("UNIQUE constraint failed: thread_sessions.id").
Status insert_converted_thread(Tx& tx, const ConvertedThreadRow& thread);

// Moves one node into the target thread with its rewritten payload; the root also loses its
// parent_id, every other node keeps it.
Status write_moved_node(Tx& tx, std::string_view node_id, bool is_root, std::string_view target_thread_id,
                        std::string_view payload_json, std::string_view updated_at, int64_t local_updated_at);

Status insert_conversion(Tx& tx, const ConversionRow& row);

}  // namespace db::graph_edits
