// The commit a run produced: its message, and its record in the node's execution data, the run
// ledger and the workspace's local commit graph.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/finalize.h"
#include "app/app_handle.h"
#include "common/result.h"
#include "git/diff.h"
#include "git/workspace_types.h"

namespace db {
class Store;
}

namespace agents {

inline constexpr size_t kCommitSubjectMaxChars = 72;
inline constexpr size_t kCommitBodyMaxChars = 1200;

// "Cancelled run snapshot: {node}" for a cancelled run; otherwise a subject proposed in "meta"
// ("commit_subject", "agent_commit_subject", "runtime_commit_subject") or distilled from the final
// text, and a body proposed in "meta" ("commit_body", ...) after a blank line. Never empty.
std::string worktree_commit_message_for_snapshot(const AgentRunSnapshot& snapshot);

// Records the commit: "files_changed" (the paths that differ from the parent), its count,
// "meta"."commit_created" and "commit_message" in the execution data; the snapshot's and the
// ledger's output commit; and, when the execution data names a workspace, the commit (for source
// "agent" with the run's other first-parent commits since the parent) in the local commit graph.
// Fails only when the diff fails (then nothing is changed), or when the application's stop refused
// or ended the range read or the graph's import (its text is the stop's: the next start records the
// commit whole); the ledger and graph writes are otherwise best effort. source_kind is "agent" or "merge". changes_from_parent, when given, is the commit's
// name-status against parent_commit, already read (the diff is then not run again). The ledger and
// graph writes go to store; without one they are skipped.
Status record_output_commit_for_snapshot(const app::AppHandle& app, db::Store* store, AgentRunSnapshot& snapshot,
                                         const std::string& repo_path, const std::string& parent_commit,
                                         const git_workspace::GitCommitMetadata& metadata,
                                         const std::optional<std::string>& message, std::string_view source_kind,
                                         const std::vector<git_workspace::NameStatusEntry>* changes_from_parent = nullptr);

}  // namespace agents
