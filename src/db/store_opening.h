// The repairs that run at every opening of the store, before the store is shared.
#pragma once

#include "db/sqlite.h"

namespace db {

// Connects every live workspace whose first present path (local_repo_path, repo_path,
// folder_path) passes the repository path check, storing the canonical path in all three columns,
// and disconnects the others (local_repo_path NULL, "remote_unconnected"). Timestamps, sync state
// and dirty flags are untouched and no outbox event is queued. An SQL failure stops the re-check
// quietly: the remaining rows keep their values.
void recheck_workspace_repo_paths(sqlite::Connection& conn);

}  // namespace db
