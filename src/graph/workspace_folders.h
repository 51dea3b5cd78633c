// The folders that workspaces are bound to, checked with git outside any store transaction (a slow
// repository never holds the store's writer): binding a workspace to a folder, the re-check of
// every start, and the folder an agent may work in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/store.h"
#include "db/workspaces/records.h"

namespace graph {

// "Repo path does not match the trusted local workspace binding."
inline constexpr std::string_view kPathMismatch = "Repo path does not match the trusted local workspace binding.";

// Checks the request's folder (git_workspace::canonical_local_repo_path; a missing one is "Local
// repo path is required.", one that is not absolute once trimmed "localRepoPath must be an absolute
// path, got {path}") and creates or revives the workspace bound to its canonical form,
// queuing "workspace.create", in one store write.
Result<db::LocalWorkspaceRow> local_first_create_workspace(db::Store& store,
                                                           const db::LocalWorkspaceMutationRequest& request);
// The same for binding an existing workspace of the user to a folder ("workspace.update").
Result<db::LocalWorkspaceRow> local_first_reconnect_workspace(db::Store& store,
                                                              const db::LocalWorkspaceMutationRequest& request);

// The start's re-check of every live workspace: the first present of local_repo_path, repo_path
// and folder_path that passes the repository check connects the workspace with its canonical
// path in all three columns; a workspace without one is disconnected (local_repo_path NULL,
// "remote_unconnected"). Timestamps, sync state and dirty flags are untouched and no outbox event
// is queued. git runs before the one write that applies every result. A store failure is returned
// and changes nothing; so is a check the application's stop refused or ended (its text is the
// stop's), which says nothing of the folder.
Status recheck_workspace_repo_paths(db::Store& store);

// The canonical folder an agent may work in for the workspace: the stored folder of a connected
// workspace of the user (or of nobody) that still passes the repository check, and equal to the
// requested folder when one is named (kPathMismatch otherwise). The binding is read again after
// git has run and must not have moved (kPathMismatch).
Result<std::string> resolve_trusted_local_workspace_repo_path(db::Store& store, std::string_view workspace_id,
                                                              std::string_view current_user_id,
                                                              const std::optional<std::string>& requested_repo_path);

}  // namespace graph
