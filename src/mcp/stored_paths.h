// The folders the store names for a run or a node, as an MCP tool may act in them. Every tool that
// reads a stored repository or worktree path gets it here. A stored path is taken only when it is
// absolute: a relative one ('.', 'sub') would be read against the application's working folder,
// so it names no repository or worktree of the run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace db {
class Store;
}

namespace mcp {

// The run's worktree as the ledger row of its assistant node records it; none when the store has
// no such row or the row no worktree path. Fails with the store's message, or with
// "The calling run's stored worktree path {path quoted} is not absolute; it names no worktree."
Result<std::optional<std::filesystem::path>> run_worktree(db::Store& store, std::string_view assistant_node_id);

// The repository a node's view names (its "git_repo_path", as GraphReader::node_metadata sets it);
// none when that is missing, not a string or not absolute.
std::optional<std::string> node_repository(const common::Json& view);

}  // namespace mcp
