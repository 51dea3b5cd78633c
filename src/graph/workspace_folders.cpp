#include "graph/workspace_folders.h"

#include <map>
#include <vector>

#include "common/absolute_path.h"
#include "common/utf8.h"
#include "db/workspaces/workspaces.h"
#include "git/repo_path.h"
#include "process/stop_gate.h"

namespace graph {
namespace {

// The folder is taken trimmed, as the repository check reads it; a blank one is "required", and one
// that is not absolute is refused before anything reads it (the file calls and git would resolve
// it against the application's working folder).
Result<std::string> checked_request_folder(const db::LocalWorkspaceMutationRequest& request) {
  if (!request.local_repo_path) return fail("Local repo path is required.");
  const std::string_view trimmed = common::utf8::trim(*request.local_repo_path);
  if (!trimmed.empty()) TRY(common::check_absolute_path("localRepoPath", trimmed));
  return git_workspace::canonical_local_repo_path(*request.local_repo_path);
}

}  // namespace

Result<db::LocalWorkspaceRow> local_first_create_workspace(db::Store& store,
                                                           const db::LocalWorkspaceMutationRequest& request) {
  const std::string folder = TRY(checked_request_folder(request));
  return store.write([&](db::Tx& tx) { return db::workspaces::local_first_create_workspace(tx, request, folder); });
}

Result<db::LocalWorkspaceRow> local_first_reconnect_workspace(db::Store& store,
                                                              const db::LocalWorkspaceMutationRequest& request) {
  const std::string folder = TRY(checked_request_folder(request));
  return store.write([&](db::Tx& tx) { return db::workspaces::local_first_reconnect_workspace(tx, request, folder); });
}

Status recheck_workspace_repo_paths(db::Store& store) {
  const auto candidates =
      TRY(store.read([](db::ReadTx& tx) { return db::workspaces::list_live_workspace_folder_candidates(tx); }));
  // Workspaces often share a folder; each distinct path is checked once.
  std::map<std::string, std::optional<std::string>> canonical_of;
  std::vector<std::optional<std::string>> checked;
  checked.reserve(candidates.size());
  for (const auto& row : candidates) {
    if (!row.candidate) {
      checked.emplace_back();
      continue;
    }
    auto [entry, fresh] = canonical_of.try_emplace(*row.candidate);
    if (fresh) {
      auto found = git_workspace::canonical_local_repo_path(*row.candidate);
      // A check the application's stop refused or ended is no verdict: nothing is disconnected.
      if (!found && stop_gate::ended_by_stop(found.error())) return fail(found.error());
      if (found) entry->second = std::move(*found);
    }
    checked.push_back(entry->second);
  }
  return store.write([&](db::Tx& tx) -> Status {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (checked[i]) TRY(db::workspaces::connect_workspace_folder(tx, candidates[i].id, *checked[i]));
      else TRY(db::workspaces::disconnect_workspace_folder(tx, candidates[i].id));
    }
    return {};
  });
}

Result<std::string> resolve_trusted_local_workspace_repo_path(db::Store& store, std::string_view workspace_id,
                                                              std::string_view current_user_id,
                                                              const std::optional<std::string>& requested_repo_path) {
  auto read_folder = [&] {
    return store.read([&](db::ReadTx& tx) {
      return db::workspaces::connected_local_workspace_folder(tx, workspace_id, current_user_id);
    });
  };
  const std::string stored = TRY(read_folder());
  const std::string canonical = TRY(git_workspace::canonical_local_repo_path(stored));
  // A requested path written as the stored one resolves as it does: no second git check.
  if (requested_repo_path && !common::utf8::trim(*requested_repo_path).empty() && *requested_repo_path != stored) {
    const std::string requested = TRY(git_workspace::canonical_local_repo_path(*requested_repo_path));
    if (requested != canonical) return fail(std::string(kPathMismatch));
  }
  if (TRY(read_folder()) != stored) return fail(std::string(kPathMismatch));
  return canonical;
}

}  // namespace graph
