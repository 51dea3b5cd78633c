// Importing commits into a workspace's local commit graph, completing it from git, and listing it.
//
// An import takes commit records, adds the ancestors the workspace lacks (the parent closure, read
// from git a pass at a time: one rev-list over the history behind every commit still wanted, then
// the statistics of all added commits together) and writes everything in one store transaction,
// parents before children. git never runs inside a store call: the stored shas are read first, git afterwards, and
// the write last; another import may run in between, which the write's upserts absorb.
//
// Every commit id that reaches git is refused first when git would take it for an option; the
// refusal's text fails the import and nothing is written.
// The calls block (git): run them on a blocking thread. No state is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "db/commits/records.h"
#include "db/store.h"
#include "git/workspace_types.h"

namespace graph {

// The most ancestors one import adds from git.
inline constexpr size_t kParentClosureCap = 5000;

// "Local commit parent closure exceeded {cap} commits while resolving {sha}"
std::string parent_closure_exceeded_message(size_t cap, std::string_view sha);

// Reads one commit from git: git_workspace::read_commit_metadata_sync unless a test or benchmark
// puts a counting or failing reader in its place.
using CommitReader =
    std::function<Result<git_workspace::GitCommitMetadata>(const std::filesystem::path& repo, std::string_view sha)>;

// Reads the history behind some commits in one pass: git_workspace::read_commit_history unless a
// test or benchmark puts a counting or failing reader in its place.
using HistoryReader = std::function<Result<std::vector<git_workspace::GitCommitMetadata>>(
    const std::filesystem::path& repo, const std::vector<std::string>& tips, size_t limit)>;

struct CommitImportOptions {
  size_t cap = kParentClosureCap;
  // A commit that no pass returned (a name git resolves to another id, one it cannot read, or one
  // the passes never reached) is read alone; that read's text is what a failure says.
  CommitReader read_commit;    // empty: git_workspace::read_commit_metadata_sync
  HistoryReader read_history;  // empty: git_workspace::read_commit_history
};

// The batch of one import, ready to write: each record once (trimmed sha; parents trimmed and
// limited to commits that are stored or in the batch), every record after the batch records among
// its ancestors.
//
// Records with a blank sha are dropped; a repeated sha keeps its first place and its last content.
// Only with a non-blank repo_path and a non-empty stored set, the parents that are neither stored
// nor in the batch are read from git, breadth-first, and so are their missing parents in turn;
// each new commit is added as "external" with its author date as both dates and the statistics of
// its change against its first parent. A commit that git
// reports under a sha already known adds nothing and does not count. Needing more than
// options.cap added commits fails with parent_closure_exceeded_message for the sha about to be
// read; a failed read fails with the reader's text. Neither recursion nor a cycle in the given
// parents can exhaust the stack or loop.
Result<std::vector<db::LocalCommitImport>> materialize_local_commit_parent_closure(
    std::vector<db::LocalCommitImport> records, const std::unordered_set<std::string>& stored,
    const std::optional<std::string>& repo_path, const CommitImportOptions& options = {});

// The whole import: the stored shas (one store read), the batch (git, with no store call open), and
// one store write. Returns the number of records written, the walk's additions included; on any
// failure nothing is written. The workspace id and git ref are used as given; the repository path
// is trimmed.
Result<uint64_t> import_local_commits_with_parent_closure(db::Store& store, std::string_view workspace_id,
                                                          std::vector<db::LocalCommitImport> records,
                                                          const std::optional<std::string>& git_ref,
                                                          const std::optional<std::string>& repo_path,
                                                          const CommitImportOptions& options = {});

// Reads, from repo_path (as given), the parents that the workspace's links name but that it does
// not hold, and imports them with the walk (so their own missing ancestors come too); the walk
// reuses what the read of the dangling parents fetched. 0 without
// running git when no link dangles; otherwise the import's count. A commit git cannot read fails
// with git's text and writes nothing.
Result<uint64_t> repair_local_commit_graph(db::Store& store, std::string_view workspace_id,
                                           std::string_view repo_path, const std::optional<std::string>& git_ref,
                                           const CommitImportOptions& options = {});

// The workspace's commit graph, read in one snapshot.
Result<db::LocalCommitGraphSnapshot> list_local_commit_graph(db::Store& store, std::string_view workspace_id);

// A commit as git reported it, as an import record of kind "external" dated by its author date.
db::LocalCommitImport import_record_from_git(const git_workspace::GitCommitMetadata& commit);

}  // namespace graph
