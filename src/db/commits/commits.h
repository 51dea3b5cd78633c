// A workspace's local commit graph: commits (`local_commits`), their parent links
// (`local_commit_parents`) and where and as what each was seen (`local_commit_observations`).
//
// The store runs no git: an import first learns which commits the workspace holds, reads what it
// lacks from git outside any transaction (graph/commit_import.h), and then writes everything with
// write_local_commits in one transaction. Every function works inside the caller's store
// transaction; SQLite failures carry SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "db/commits/records.h"
#include "db/tx.h"

namespace db::commits {

// The kind written for a record without one (absent or blank after trimming).
inline constexpr std::string_view kExternalSourceKind = "external";

// Every sha the workspace holds in `local_commits`.
Result<std::unordered_set<std::string>> stored_commit_shas(ReadTx& tx, std::string_view workspace_id);

// Writes commits in the order given, which must put every commit after those of its parents that
// are in the list. Each record's sha is used as given (already trimmed) and its parents are the
// links to write (already limited to commits that are stored or in the list). Per record:
//   - the `local_commits` row is inserted or updated: a NULL field keeps the stored value; the commit
//     date falls back to the author date; a stored "agent" or "merge" kind is never replaced; the
//     first producing node recorded stays; first_parent_sha is the first link, when there is one;
//   - its links are replaced when the commit is new or the record names at least one parent (an
//     existing commit imported without known parents keeps its links);
//   - one observation under (sha, git ref or '', kind) is added, or only its last_seen_at moved.
// Every row bears the transaction clock's current Unix second. Returns the number of records.
Result<uint64_t> write_local_commits(Tx& tx, std::string_view workspace_id,
                                     const std::vector<LocalCommitImport>& ordered,
                                     const std::optional<std::string>& git_ref);

// The workspace's commits (by commit date, else author date, as text, undated first; then sha),
// parent links (by child, then parent index) and observations (by sha, ref, kind). The three lists
// are not matched against each other: a link to a commit that is not stored is listed.
Result<LocalCommitGraphSnapshot> list_local_commit_graph_locked(ReadTx& tx, std::string_view workspace_id);

// The distinct parents named by the workspace's links that have no commit row, in sha order.
Result<std::vector<std::string>> list_missing_parent_shas(ReadTx& tx, std::string_view workspace_id);

}  // namespace db::commits
