// Orchestration working memory (`orchestration_memory`): small named JSON values kept per graph
// node (the owner), at most 128 names per owner, removed with their owner.
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/tx.h"

namespace db {

// One working-memory entry of `orchestration_memory`, all columns as text, in column order.
struct OrchestrationMemoryRow {
  std::string owner_node_id;
  std::string workspace_id;
  std::string name;
  std::string kind;
  std::string value_json;
  std::string created_at;
  std::string updated_at;
};

}  // namespace db

namespace db::working_memory {

// Validates name, kind, size and JSON (check_entry), then inserts or replaces the entry (owner
// must be a live node of the workspace: "Unknown local node {id}." / "Working-memory owner does
// not belong to this workspace."; a new name must fit under the limit: "Working memory is limited
// to 128 named entries per agent run."). workspace_id and created_at survive a replace.
Status put_orchestration_memory(Tx& tx, std::string_view owner_node_id, std::string_view workspace_id,
                                std::string_view name, std::string_view kind, std::string_view value_json);
// The checks that need no store: name (1-64 of letters, digits, '.', '-', '_'), kind ("value" or
// "node_set"), size (at most 524288 bytes) and JSON form, in that order, with their texts.
Status check_entry(std::string_view name, std::string_view kind, std::string_view value_json);

Result<std::optional<OrchestrationMemoryRow>> get_orchestration_memory(ReadTx& tx, std::string_view owner_node_id,
                                                                       std::string_view name);
// The owner's entries ordered by name in byte order.
Result<std::vector<OrchestrationMemoryRow>> list_orchestration_memory(ReadTx& tx, std::string_view owner_node_id);
Result<bool> delete_orchestration_memory(Tx& tx, std::string_view owner_node_id, std::string_view name);

}  // namespace db::working_memory
