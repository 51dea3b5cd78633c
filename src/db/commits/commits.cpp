/*
 * Keeps a workspace's git commit graph in three tables: commits, parent links and observations,
 * the last recording under which ref and source kind a commit was seen. The writer takes a batch
 * of imported records through one transaction and merges each into what is already stored, so
 * importing the same commit again updates its rows instead of adding duplicates. The readers
 * return the known shas, the whole graph, or the parents that links name but no commit row holds.
 * Each query is bound to one workspace id, so the same sha in two workspaces is two separate
 * commits.
 */
#include "db/commits/commits.h"

#include "common/utf8.h"
#include "db/row_skips.h"

namespace db::commits {

using sqlite::Statement;

namespace {

constexpr std::string_view kCommitExistsSql =
    "SELECT EXISTS(SELECT 1 FROM local_commits WHERE workspace_id = ?1 AND sha = ?2)";

// NULL never overwrites a stored field; the first producer recorded stays; "agent" and "merge"
// describe how a commit was made, which a later sighting of it as an ordinary commit cannot undo.
constexpr std::string_view kUpsertCommitSql = R"sql(
INSERT INTO local_commits (workspace_id, sha, subject, author_name, author_email, authored_at, committed_at,
                           source_kind, produced_by_node_id, first_parent_sha, files_changed_count,
                           total_additions, total_deletions, local_updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
ON CONFLICT(workspace_id, sha) DO UPDATE SET
  subject = COALESCE(excluded.subject, local_commits.subject),
  author_name = COALESCE(excluded.author_name, local_commits.author_name),
  author_email = COALESCE(excluded.author_email, local_commits.author_email),
  authored_at = COALESCE(excluded.authored_at, local_commits.authored_at),
  committed_at = COALESCE(excluded.committed_at, local_commits.committed_at),
  source_kind = CASE WHEN local_commits.source_kind IN ('agent', 'merge') THEN local_commits.source_kind
                     ELSE excluded.source_kind END,
  produced_by_node_id = COALESCE(local_commits.produced_by_node_id, excluded.produced_by_node_id),
  first_parent_sha = COALESCE(excluded.first_parent_sha, local_commits.first_parent_sha),
  files_changed_count = COALESCE(excluded.files_changed_count, local_commits.files_changed_count),
  total_additions = COALESCE(excluded.total_additions, local_commits.total_additions),
  total_deletions = COALESCE(excluded.total_deletions, local_commits.total_deletions),
  local_updated_at = excluded.local_updated_at
)sql";

constexpr std::string_view kDeleteLinksSql =
    "DELETE FROM local_commit_parents WHERE workspace_id = ?1 AND child_sha = ?2";
constexpr std::string_view kInsertLinkSql =
    "INSERT INTO local_commit_parents (workspace_id, child_sha, parent_sha, parent_index, local_updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

// A commit without a ref is observed under the empty ref, so "no ref" is one row, not many NULLs
// that a primary key would not tell apart.
constexpr std::string_view kObserveSql = R"sql(
INSERT INTO local_commit_observations (workspace_id, commit_sha, git_ref, source_kind, first_seen_at, last_seen_at)
VALUES (?1, ?2, COALESCE(?3, ''), ?4, ?5, ?5)
ON CONFLICT(workspace_id, commit_sha, git_ref, source_kind) DO UPDATE SET last_seen_at = excluded.last_seen_at
)sql";

// Dates are compared as text; a commit with neither date sorts first under '', and sha breaks ties
// so the order is repeatable.
constexpr std::string_view kListCommitsSql = R"sql(
SELECT sha, subject, author_name, author_email, authored_at, committed_at, source_kind, produced_by_node_id,
       first_parent_sha, files_changed_count, total_additions, total_deletions
FROM local_commits WHERE workspace_id = ?1
ORDER BY COALESCE(committed_at, authored_at, ''), sha
)sql";
constexpr std::string_view kListLinksSql =
    "SELECT child_sha, parent_sha, parent_index FROM local_commit_parents WHERE workspace_id = ?1 "
    "ORDER BY child_sha, parent_index";
// NULLIF undoes the COALESCE in kObserveSql, so the empty ref is read back as no ref. The stored
// times are Unix seconds and come out as UTC text: 0 becomes 1970-01-01T00:00:00.000Z.
constexpr std::string_view kListObservationsSql = R"sql(
SELECT commit_sha, NULLIF(git_ref, ''), source_kind,
       strftime('%Y-%m-%dT%H:%M:%fZ', first_seen_at, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%fZ', last_seen_at, 'unixepoch')
FROM local_commit_observations WHERE workspace_id = ?1
ORDER BY commit_sha, git_ref, source_kind
)sql";

// The left join leaves c.sha NULL exactly where no commit row matches the parent. DISTINCT is
// needed because several children can share one missing parent.
constexpr std::string_view kMissingParentsSql = R"sql(
SELECT DISTINCT p.parent_sha
FROM local_commit_parents p
LEFT JOIN local_commits c ON c.workspace_id = p.workspace_id AND c.sha = p.parent_sha
WHERE p.workspace_id = ?1 AND c.sha IS NULL
ORDER BY p.parent_sha
)sql";

// A missing or blank kind becomes kExternalSourceKind. Trimming matters because the upsert
// compares the stored kind with 'agent' and 'merge' exactly.
std::string resolved_source_kind(const std::optional<std::string>& kind) {
  if (!kind) return std::string(kExternalSourceKind);
  std::string_view trimmed = common::utf8::trim(*kind);
  return trimmed.empty() ? std::string(kExternalSourceKind) : std::string(trimmed);
}

// The indexes follow the column order of kListCommitsSql, so change both together. Only sha and
// source_kind can fail the row; the other columns may be NULL.
Result<LocalCommitRow> read_commit_row(const Statement& stmt) {
  LocalCommitRow row;
  row.sha = TRY(stmt.required_text(0));
  row.subject = stmt.optional_text(1);
  row.author_name = stmt.optional_text(2);
  row.author_email = stmt.optional_text(3);
  row.authored_at = stmt.optional_text(4);
  row.committed_at = stmt.optional_text(5);
  row.source_kind = TRY(stmt.required_text(6));
  row.produced_by_node_id = stmt.optional_text(7);
  row.first_parent_sha = stmt.optional_text(8);
  row.files_changed_count = stmt.optional_int64(9);
  row.total_additions = stmt.optional_int64(10);
  row.total_deletions = stmt.optional_int64(11);
  return row;
}

Result<LocalCommitObservationRow> read_observation_row(const Statement& stmt) {
  LocalCommitObservationRow row;
  row.commit_sha = TRY(stmt.required_text(0));
  row.git_ref = stmt.optional_text(1);
  row.source_kind = TRY(stmt.required_text(2));
  row.first_seen_at = TRY(stmt.required_text(3));
  row.last_seen_at = TRY(stmt.required_text(4));
  return row;
}

}  // namespace

Result<std::unordered_set<std::string>> stored_commit_shas(ReadTx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare("SELECT sha FROM local_commits WHERE workspace_id = ?1"));
  TRY(stmt.bind_all(workspace_id));
  std::unordered_set<std::string> shas;
  while (TRY(stmt.step())) shas.insert(TRY(stmt.required_text(0)));
  return shas;
}

// Returns the number of records processed, not of new rows: a sha listed twice counts as 2. The
// first error ends the loop with earlier records already written in tx, so the caller must not
// commit after a failure if it wants all or nothing.
Result<uint64_t> write_local_commits(Tx& tx, std::string_view workspace_id,
                                     const std::vector<LocalCommitImport>& ordered,
                                     const std::optional<std::string>& git_ref) {
  // Read once, so all rows of the batch carry the same time.
  const int64_t now = tx.now_unix_seconds();
  sqlite::Connection& conn = tx.conn();
  auto exists = TRY(conn.cached(kCommitExistsSql));
  auto upsert = TRY(conn.cached(kUpsertCommitSql));
  auto delete_links = TRY(conn.cached(kDeleteLinksSql));
  auto insert_link = TRY(conn.cached(kInsertLinkSql));
  auto observe = TRY(conn.cached(kObserveSql));

  uint64_t count = 0;
  for (const LocalCommitImport& record : ordered) {
    const std::string kind = resolved_source_kind(record.source_kind);

    // The previous pass stepped this statement once and left it on its row; SQLite refuses new
    // bindings until it is reset.
    TRY(exists->reset());
    TRY(exists->bind_all(workspace_id, record.sha));
    // Must be asked before the upsert, after which the commit would always be found.
    const bool stored = TRY(exists->step()) && exists->int64(0) != 0;

    const std::optional<std::string>& committed_at = record.committed_at ? record.committed_at : record.authored_at;
    // Stays empty when no parents are given, so the upsert keeps the stored first parent, in step
    // with the links kept below.
    std::optional<std::string> first_parent;
    if (!record.parents.empty()) first_parent = record.parents.front();
    TRY(upsert->reset());
    TRY(upsert->bind_all(workspace_id, record.sha, record.subject, record.author_name, record.author_email,
                         record.authored_at, committed_at, kind, record.produced_by_node_id, first_parent,
                         record.files_changed_count, record.total_additions, record.total_deletions, now));
    TRY(upsert->run());

    // An already stored commit that arrives without parents keeps its links, since the empty list
    // may only mean that they were not supplied. Otherwise the links are replaced as a whole:
    // going from parents A, B to just A must not leave B behind at index 1.
    if (!stored || !record.parents.empty()) {
      TRY(delete_links->reset());
      TRY(delete_links->bind_all(workspace_id, record.sha));
      TRY(delete_links->run());
      int64_t index = 0;
      for (const std::string& parent : record.parents) {
        TRY(insert_link->reset());
        // The index keeps git's parent order: a merge of B into A stores A at 0 and B at 1.
        TRY(insert_link->bind_all(workspace_id, record.sha, parent, index++, now));
        TRY(insert_link->run());
      }
    }

    // Uses this record's own kind, not the one the upsert may have preserved: a commit stored as
    // "agent" and later seen as "merge" under the same ref gets a second observation row, while a
    // repeat with the same kind only moves last_seen_at.
    TRY(observe->reset());
    TRY(observe->bind_all(workspace_id, record.sha, git_ref, kind, now));
    TRY(observe->run());
    ++count;
  }
  return count;
}

// Commits and observations that cannot be read go through row_or_skip and may be left out, whereas
// an unreadable link fails the whole call. A link may therefore name a child or parent that is
// absent from the snapshot's commits.
Result<LocalCommitGraphSnapshot> list_local_commit_graph_locked(ReadTx& tx, std::string_view workspace_id) {
  sqlite::Connection& conn = tx.conn();
  LocalCommitGraphSnapshot snapshot;
  {
    auto stmt = TRY(conn.cached(kListCommitsSql));
    TRY(stmt->bind_all(workspace_id));
    while (TRY(stmt->step()))
      if (auto commit = row_or_skip(tx, "local_commits", *stmt, 0, read_commit_row(*stmt)))
        snapshot.commits.push_back(std::move(*commit));
  }
  {
    auto stmt = TRY(conn.cached(kListLinksSql));
    TRY(stmt->bind_all(workspace_id));
    while (TRY(stmt->step()))
      snapshot.commit_parents.push_back(
          {TRY(stmt->required_text(0)), TRY(stmt->required_text(1)), TRY(stmt->required_int64(2))});
  }
  {
    auto stmt = TRY(conn.cached(kListObservationsSql));
    TRY(stmt->bind_all(workspace_id));
    while (TRY(stmt->step()))
      if (auto observation = row_or_skip(tx, "local_commit_observations", *stmt, 0, read_observation_row(*stmt)))
        snapshot.commit_observations.push_back(std::move(*observation));
  }
  return snapshot;
}

// With links C to B and B to A, and only C and B stored, this returns A. An empty result means
// that every linked parent has its own row.
Result<std::vector<std::string>> list_missing_parent_shas(ReadTx& tx, std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare(kMissingParentsSql));
  TRY(stmt.bind_all(workspace_id));
  std::vector<std::string> shas;
  while (TRY(stmt.step())) shas.push_back(TRY(stmt.required_text(0)));
  return shas;
}

}  // namespace db::commits
