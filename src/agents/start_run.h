// Starting a run: checks the repository and the login profile, plans the run's worktree and
// branch, admits the run into the run ledger exactly once, points the MCP context at the run,
// starts its lifecycle thread (lifecycle.h) and answers at once, before the adapter child exists.
//
// A repeated start of the same run for the same node is answered from the ledger without starting
// anything; a run id bound to another node, and another run for a node that already has a row, are
// refused with the store's texts, as is a run for an assistant node that is deleted ("Agent node {id}
// was not found.": its agent could never be stopped). The run id and assistant node id must each be
// one plain path component; that is checked first, before anything is recorded or any path formed.
#pragma once

#include "agents/run_deps.h"
#include "agents/start_records.h"
#include "app/app_handle.h"
#include "common/result.h"

namespace agents {

// How the start treats intent.repo_path when the intent names a workspace: resolve it as the
// workspace's trusted folder for the user (graph::resolve_trusted_local_workspace_repo_path), or
// take it as already so resolved by the caller (the launch resolves it just before it starts the
// run, and does not pay for the repository check twice).
enum class RepoPath { resolve, already_resolved };

// deps: the store the run is admitted in, the run registry it is counted and supervised in and the
// run services it is started with, handed on to its lifecycle thread. Without a store: "The store
// is not open.".
// start_agent_run_internal resolves the repository path, then starts as start_agent_run does.
// Resolving, the start first refuses a repository path that is not absolute ("repoPath must be an
// absolute path, got {path}"): git would read an empty or relative path against the application's
// working folder. When the intent names a workspace, the path is read trimmed, as the repository
// check reads it, and a blank one stands for the workspace's own folder.
Result<StartAgentRunResponse> start_agent_run_internal(const app::AppHandle& app, const RunDeps& deps,
                                                       StartAgentRunIntent intent);
Result<StartAgentRunResponse> start_agent_run(const app::AppHandle& app, const RunDeps& deps,
                                              StartAgentRunIntent intent, RepoPath repo_path);

}  // namespace agents
