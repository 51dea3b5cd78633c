// Thread sessions: create or update, list, read, archive, and the first-message claim.
#include <algorithm>
#include <array>

#include "common/utf8.h"
#include "db/outbox/outbox.h"
#include "db/row_skips.h"
#include "db/store_clock.h"
#include "db/workspaces/threads.h"
#include "db/workspaces/workspaces.h"

namespace db::workspaces {

using sqlite::Connection;

namespace {

// The order is a contract with thread_from_row, which reads by position: id is 0, source is 9,
// anchor_node_id is 10. Adding or moving a column means changing both places.
constexpr std::string_view kThreadColumns =
    "id, workspace_id, title, status, created_at, updated_at, base_commit_sha, first_message_id, "
    "parent_thread_id, source, anchor_node_id";

// On conflict the stored created_at survives because the update list leaves it out. A null
// first_message_id keeps the stored one, so a save that doesn't know the first message cannot
// erase an earlier claim. deleted_at keeps its stored value too, so saving an archived thread
// again updates its columns but leaves it tombstoned and out of the lists.
constexpr std::string_view kUpsertThreadSql = R"sql(
INSERT INTO thread_sessions (
  id, workspace_id, title, status, created_at, updated_at, base_commit_sha, first_message_id,
  parent_thread_id, source, anchor_node_id, deleted_at, local_updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12)
ON CONFLICT(id) DO UPDATE SET
  workspace_id = excluded.workspace_id,
  title = excluded.title,
  status = excluded.status,
  base_commit_sha = excluded.base_commit_sha,
  first_message_id = COALESCE(excluded.first_message_id, thread_sessions.first_message_id),
  source = excluded.source,
  parent_thread_id = excluded.parent_thread_id,
  anchor_node_id = excluded.anchor_node_id,
  updated_at = excluded.updated_at,
  deleted_at = thread_sessions.deleted_at,
  local_updated_at = excluded.local_updated_at
)sql";

// Sources that normalise leaves as they are; "user" is its fallback and so needs no entry. Keep
// the size equal to the number of entries: a spare slot would be an empty view, and an empty
// source would then match it instead of becoming "user".
constexpr std::array<std::string_view, 5> kOtherSources = {"flow", "legacy", "delegation", "workspace_default",
                                                           "converted_subgraph"};

// Reads a row selected with kThreadColumns. An error on id, workspace_id, status or source fails
// the whole record, and the caller decides whether that ends its query; the other columns may be
// NULL.
Result<ThreadSessionPayload> thread_from_row(const sqlite::Statement& stmt) {
  ThreadSessionPayload thread;
  thread.id = TRY(stmt.required_text(0));
  thread.workspace_id = TRY(stmt.required_text(1));
  thread.title = stmt.optional_text(2);
  thread.status = TRY(stmt.required_text(3));
  thread.created_at = stmt.optional_text(4);
  thread.updated_at = stmt.optional_text(5);
  thread.base_commit_sha = stmt.optional_text(6);
  thread.first_message_id = stmt.optional_text(7);
  thread.parent_thread_id = stmt.optional_text(8);
  thread.source = TRY(stmt.required_text(9));
  thread.anchor_node_id = stmt.optional_text(10);
  return thread;
}

// Fills gaps in place before the record is stored and queued. created_at must be settled first
// because updated_at falls back to it: with neither given both become now_text, with only
// created_at given updated_at equals it.
void normalise(ThreadSessionPayload& thread, const std::string& now_text) {
  if (!thread.created_at) thread.created_at = now_text;
  if (!thread.updated_at) thread.updated_at = thread.created_at;
  // The comparison is exact, so "Done" becomes "active" just as an unknown word does.
  if (thread.status != "done" && thread.status != "archived") thread.status = "active";
  if (std::find(kOtherSources.begin(), kOtherSources.end(), thread.source) == kOtherSources.end())
    thread.source = "user";
  if (thread.title) {
    // The trimmed text gets its own string before the title is overwritten. "  Plan " is stored as
    // "Plan", and a title of blanks becomes none.
    std::string trimmed(common::utf8::trim(*thread.title));
    thread.title = trimmed.empty() ? std::nullopt : std::optional(std::move(trimmed));
  }
}

// Tombstoned rows count here, so the owner check in the create path also covers archived threads.
// An unknown id gives nullopt.
Result<std::optional<std::string>> stored_thread_workspace(Connection& conn, std::string_view thread_id) {
  auto stmt = TRY(conn.prepare("SELECT workspace_id FROM thread_sessions WHERE id = ?1"));
  TRY(stmt.bind_all(thread_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return stmt.optional_text(0);
}

}  // namespace

// Cleans the record, checks ownership, writes the row, then queues the event, all in the caller's
// transaction. The returned record and the event payload are both the normalised input, not a read
// back of the row.
Result<ThreadSessionPayload> local_first_create_thread_session(Tx& tx, std::string_view current_user_id,
                                                               ThreadSessionPayload thread) {
  // Trimming comes before the empty checks, so an id made of blanks is refused like a missing one.
  thread.id = std::string(common::utf8::trim(thread.id));
  thread.workspace_id = std::string(common::utf8::trim(thread.workspace_id));
  if (thread.id.empty()) return fail("thread session id is required");
  if (thread.workspace_id.empty()) return fail("thread session workspace_id is required");
  normalise(thread, chrono_like_now(tx.clock()));
  const int64_t now = tx.now_unix_seconds();
  const std::string user(current_user_id);

  sqlite::Connection& conn = tx.conn();
  TRY(check_workspace_owner(tx, thread.workspace_id, current_user_id));
  // The upsert overwrites workspace_id, so a save can move a thread. The workspace it sits in now
  // is therefore checked as well as the target, and before the write, while the old value can
  // still be read. Otherwise knowing an id would be enough to take over another user's thread.
  if (auto current = TRY(stored_thread_workspace(conn, thread.id)))
    TRY(check_workspace_owner(tx, *current, current_user_id));

  auto upsert = TRY(conn.prepare(kUpsertThreadSql));
  TRY(upsert.bind_all(thread.id, thread.workspace_id, thread.title, thread.status, thread.created_at,
                      thread.updated_at, thread.base_commit_sha, thread.first_message_id, thread.parent_thread_id,
                      thread.source, thread.anchor_node_id, now));
  TRY(upsert.run());
  // The last argument depends on the thread id alone, so each save of thread "t1" passes the same
  // "thread.create:t1", whether it created or updated the row.
  TRY(outbox::enqueue_local_sync_event(tx, thread.workspace_id, user, "thread", thread.id, "thread.create",
                                       common::to_compact(to_json(thread)), "thread.create:" + thread.id));
  return thread;
}

Result<std::vector<ThreadSessionPayload>> list_thread_sessions_for_workspace(ReadTx& tx,
                                                                            std::string_view workspace_id) {
  sqlite::Connection& conn = tx.conn();
  // Status outranks time: an active thread updated yesterday comes before a done one updated
  // today. A thread saved with status "archived" but not tombstoned is still listed, in the last
  // group. The id settles equal times, which keeps the order stable.
  auto stmt = TRY(conn.prepare("SELECT " + std::string(kThreadColumns) +
                               " FROM thread_sessions WHERE workspace_id = ?1 AND deleted_at IS NULL"
                               " ORDER BY CASE status WHEN 'active' THEN 0 WHEN 'done' THEN 1 ELSE 2 END ASC,"
                               " updated_at DESC, id ASC"));
  TRY(stmt.bind_all(workspace_id));
  std::vector<ThreadSessionPayload> threads;
  // The result of thread_from_row goes to row_or_skip without TRY, so one unreadable row is left
  // out instead of failing the listing.
  while (TRY(stmt.step()))
    if (auto thread = row_or_skip(tx, "thread_sessions", stmt, 0, thread_from_row(stmt))) threads.push_back(std::move(*thread));
  return threads;
}

// Stricter than the other listing: the first row that cannot be read fails the whole call, so a
// successful result has no gaps.
Result<std::vector<ThreadSessionPayload>> list_thread_sessions_in_creation_order(ReadTx& tx,
                                                                                std::string_view workspace_id) {
  auto stmt = TRY(tx.conn().prepare("SELECT " + std::string(kThreadColumns) +
                                    " FROM thread_sessions WHERE workspace_id = ?1 AND deleted_at IS NULL"
                                    " ORDER BY created_at ASC, id ASC"));
  TRY(stmt.bind_all(workspace_id));
  std::vector<ThreadSessionPayload> threads;
  while (TRY(stmt.step())) threads.push_back(TRY(thread_from_row(stmt)));
  return threads;
}

// An archived thread gives nullopt just as an unknown id does, while a row that cannot be read is
// an error.
Result<std::optional<ThreadSessionPayload>> get_thread_session_by_id(ReadTx& tx, std::string_view thread_id) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare("SELECT " + std::string(kThreadColumns) +
                               " FROM thread_sessions WHERE id = ?1 AND deleted_at IS NULL LIMIT 1"));
  TRY(stmt.bind_all(thread_id));
  if (!TRY(stmt.step())) return std::nullopt;
  return TRY(thread_from_row(stmt));
}

Status local_first_archive_thread_session(Tx& tx, std::string_view current_user_id, std::string_view workspace_id,
                                          std::string_view thread_id) {
  const std::string workspace(common::utf8::trim(workspace_id));
  const std::string thread(common::utf8::trim(thread_id));
  if (workspace.empty()) return fail("workspace_id is required");
  if (thread.empty()) return fail("thread_id is required");
  const int64_t now = tx.now_unix_seconds();
  const std::string now_text = chrono_like_now(tx.clock());
  const std::string user(current_user_id);

  sqlite::Connection& conn = tx.conn();
  TRY(check_workspace_owner(tx, workspace, current_user_id));
  // The deleted_at condition makes archiving a one-time change: a second call matches no row, so
  // the first deletion time stays.
  auto update = TRY(conn.prepare(
      "UPDATE thread_sessions SET status = 'archived', deleted_at = ?3, updated_at = ?3, local_updated_at = ?4 "
      "WHERE workspace_id = ?1 AND id = ?2 AND deleted_at IS NULL"));
  TRY(update.bind_all(workspace, thread, now_text, now));
  // Zero changed rows covers an unknown thread, one in a different workspace and one already
  // archived. Failing here also keeps an event from being queued for them.
  if (TRY(update.run()) == 0) return fail("Thread session not found.");
  TRY(outbox::enqueue_local_sync_event(tx, workspace, user, "thread", thread, "thread.delete",
                                       common::to_compact(common::Json{{"workspaceId", workspace}}),
                                       "thread.delete:" + thread));
  return {};
}

// False has two meanings: the thread already had a first message, or an existing root node was
// recorded instead of the candidate. No outbox event is queued here.
Result<bool> claim_thread_first_message(Tx& tx, std::string_view workspace_id, std::string_view thread_id,
                                        std::string_view candidate_node_id) {
  const int64_t now = tx.now_unix_seconds();
  const std::string now_text = chrono_like_now(tx.clock());
  sqlite::Connection& conn = tx.conn();
  auto current = TRY(conn.prepare(
      "SELECT first_message_id FROM thread_sessions WHERE workspace_id = ?1 AND id = ?2 AND deleted_at IS NULL"));
  TRY(current.bind_all(workspace_id, thread_id));
  if (!TRY(current.step())) return fail("Thread " + std::string(thread_id) + " does not exist.");
  if (!current.is_null(0)) return false;
  // Replies and nodes of other roles don't count as the first message. Among roots created at the
  // same time the lowest id wins, so the choice is repeatable.
  auto root = TRY(conn.prepare(
      "SELECT id FROM local_nodes WHERE workspace_id = ?1 AND thread_id = ?2 AND parent_id IS NULL "
      "AND role = 'user' AND deleted_at IS NULL ORDER BY created_at ASC, id ASC LIMIT 1"));
  TRY(root.bind_all(workspace_id, thread_id));
  std::optional<std::string> existing_root;
  if (TRY(root.step())) existing_root = TRY(root.required_text(0));

  // The condition on first_message_id repeats the earlier check inside the write, so this
  // statement cannot replace a recorded message.
  auto claim = TRY(conn.prepare(
      "UPDATE thread_sessions SET first_message_id = ?3, updated_at = ?4, local_updated_at = ?5 "
      "WHERE workspace_id = ?1 AND id = ?2 AND deleted_at IS NULL AND first_message_id IS NULL"));
  // With an existing root "n1" and candidate "n9", "n1" is stored and the result is false; without
  // a root, "n9" is stored and the result is true.
  TRY(claim.bind_all(workspace_id, thread_id, existing_root.value_or(std::string(candidate_node_id)), now_text, now));
  TRY(claim.run());
  return !existing_root;
}

}  // namespace db::workspaces
