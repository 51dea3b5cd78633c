/*
 * Reads folder paths out of a run's ledger row or a node's JSON view and lets only absolute ones
 * through. A relative path is an error for a run's worktree but simply none for a node's
 * repository.
 */
#include "mcp/stored_paths.h"

#include "common/absolute_path.h"
#include "common/quote.h"
#include "db/ledger/ledger.h"
#include "db/store.h"

namespace mcp {

Result<std::optional<std::filesystem::path>> run_worktree(db::Store& store, std::string_view assistant_node_id) {
  const std::string node_id(assistant_node_id);
  auto row = TRY(store.read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node_id); }));
  // No row, no path and an empty path all mean "no worktree", which is a success and not a
  // failure.
  if (!row || !row->worktree_path || row->worktree_path->empty()) return std::nullopt;
  const std::string& stored = *row->worktree_path;
  if (!common::is_absolute_path(stored))
    return fail("The calling run's stored worktree path " + common::quote_for_message(stored) +
                " is not absolute; it names no worktree.");
  return std::filesystem::path(stored);
}

std::optional<std::string> node_repository(const common::Json& view) {
  if (!view.is_object()) return std::nullopt;
  auto repo = view.find("git_repo_path");
  // The type test must precede get_ref, which throws when the value is not a string.
  if (repo == view.end() || !repo->is_string() || !common::is_absolute_path(repo->get_ref<const std::string&>()))
    return std::nullopt;
  return repo->get<std::string>();
}

}  // namespace mcp
