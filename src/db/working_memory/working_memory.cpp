// Orchestration working memory: small named JSON values kept per graph node.
#include "db/working_memory/working_memory.h"

#include "common/json.h"
#include "common/time_format.h"
#include "db/row_skips.h"

namespace db::working_memory {

using sqlite::Connection;
using sqlite::Statement;

namespace {

// Counted in bytes, which equals characters here because is_name_byte accepts ASCII only.
constexpr size_t kMaxNameBytes = 64;
// 512 KiB of JSON text as given, whitespace included; a value of exactly this size still passes.
constexpr size_t kMaxValueBytes = 524288;
constexpr int64_t kMaxEntriesPerOwner = 128;

// read_entry reads these columns by position, 0 to 6, so a change of order here needs the same
// change there. The trailing space lets callers append their WHERE clause directly.
constexpr const char* kSelectEntryColumns =
    "SELECT owner_node_id, workspace_id, name, kind, value_json, created_at, updated_at FROM orchestration_memory ";

// Plain range tests keep the result independent of the locale. Each byte of a non-ASCII UTF-8
// character is 0x80 or above and so is refused.
bool is_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// "plan.v2" passes, "my plan" fails at the space, and a name of 65 letters fails on length.
// Nothing is trimmed or case-folded, so "Plan" and "plan" are both valid as they stand.
bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (unsigned char c : name)
    if (!is_name_byte(c)) return false;
  return true;
}

}  // namespace

// Needs no database, so an entry can be tested without a transaction. The first broken rule
// decides the error text.
Status check_entry(std::string_view name, std::string_view kind, std::string_view value_json) {
  if (!is_valid_name(name))
    return fail("Working-memory names must be 1-64 characters using letters, numbers, '.', '-', or '_' only.");
  if (kind != "value" && kind != "node_set") return fail("Working-memory kind must be value or node_set.");
  // Tested before parsing, so the parser is never handed more text than the limit.
  if (value_json.size() > kMaxValueBytes)
    return fail("Working-memory value exceeds the " + std::to_string(kMaxValueBytes) + " byte limit.");
  // The parse only proves validity and its result is dropped; what gets stored is the caller's own
  // text, formatting included.
  if (auto parsed = common::parse_json(value_json); !parsed)
    return fail("Working-memory value must be valid JSON: " + parsed.error());
  return {};
}

namespace {

// One column that cannot be read fails the whole entry. A single lookup passes that error on,
// while the list hands it to row_or_skip.
Result<OrchestrationMemoryRow> read_entry(const Statement& stmt) {
  OrchestrationMemoryRow row;
  row.owner_node_id = TRY(stmt.required_text(0));
  row.workspace_id = TRY(stmt.required_text(1));
  row.name = TRY(stmt.required_text(2));
  row.kind = TRY(stmt.required_text(3));
  row.value_json = TRY(stmt.required_text(4));
  row.created_at = TRY(stmt.required_text(5));
  row.updated_at = TRY(stmt.required_text(6));
  return row;
}

// The owner must be a live node of the given workspace.
Status check_owner(Connection& conn, std::string_view owner_node_id, std::string_view workspace_id) {
  // A node with deleted_at set gives no row, so it gets the same "Unknown local node" error as an
  // id that never existed.
  auto stmt = TRY(conn.prepare("SELECT workspace_id FROM local_nodes WHERE id = ?1 AND deleted_at IS NULL"));
  TRY(stmt.bind_all(owner_node_id));
  if (!TRY(stmt.step())) return fail("Unknown local node " + std::string(owner_node_id) + ".");
  if (TRY(stmt.required_text(0)) != workspace_id) return fail("Working-memory owner does not belong to this workspace.");
  return {};
}

// A new name must fit under the per-owner limit; replacing an existing name never counts.
Status check_room_for(Connection& conn, std::string_view owner_node_id, std::string_view name) {
  auto exists = TRY(conn.prepare("SELECT 1 FROM orchestration_memory WHERE owner_node_id = ?1 AND name = ?2"));
  TRY(exists.bind_all(owner_node_id, name));
  if (TRY(exists.step())) return {};
  auto count = TRY(conn.prepare("SELECT COUNT(*) FROM orchestration_memory WHERE owner_node_id = ?1"));
  TRY(count.bind_all(owner_node_id));
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so only a failure of the
  // step matters here.
  TRY(count.step());
  // The new entry is not in the count yet, hence >=: with 127 stored the 128th is let in, with 128
  // stored the next new name is refused.
  if (TRY(count.required_int64(0)) >= kMaxEntriesPerOwner)
    return fail("Working memory is limited to " + std::to_string(kMaxEntriesPerOwner) +
                " named entries per agent run.");
  return {};
}

}  // namespace

// Checks run from the entry itself to its owner to the owner's limit, and each one returns before
// the upsert, so a refused entry leaves the table as it was.
Status put_orchestration_memory(Tx& tx, std::string_view owner_node_id, std::string_view workspace_id,
                                std::string_view name, std::string_view kind, std::string_view value_json) {
  TRY(check_entry(name, kind, value_json));
  const std::string now = common::rfc3339_millis(tx.now_unix_millis());
  sqlite::Connection& conn = tx.conn();
  // The writer's transaction is IMMEDIATE: the owner test and the entry limit hold against other
  // connections too.
  TRY(check_owner(conn, owner_node_id, workspace_id));
  TRY(check_room_for(conn, owner_node_id, name));
  // Relies on (owner_node_id, name) being unique. A new entry gets the same time, ?6, in
  // created_at and updated_at; a replaced one keeps its created_at and workspace_id and changes
  // only kind, value and updated_at.
  auto upsert = TRY(conn.prepare(
      "INSERT INTO orchestration_memory (owner_node_id, workspace_id, name, kind, value_json, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(owner_node_id, name) DO UPDATE SET "
      "kind = excluded.kind, value_json = excluded.value_json, updated_at = excluded.updated_at"));
  TRY(upsert.bind_all(owner_node_id, workspace_id, name, kind, value_json, now));
  TRY(upsert.run());
  return {};
}

// An absent entry is a success holding an empty optional; errors are left for SQLite failures and
// unreadable rows.
Result<std::optional<OrchestrationMemoryRow>> get_orchestration_memory(ReadTx& tx, std::string_view owner_node_id,
                                                                       std::string_view name) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare(std::string(kSelectEntryColumns) + "WHERE owner_node_id = ?1 AND name = ?2"));
  TRY(stmt.bind_all(owner_node_id, name));
  if (!TRY(stmt.step())) return std::optional<OrchestrationMemoryRow>();
  return std::optional<OrchestrationMemoryRow>(TRY(read_entry(stmt)));
}

Result<std::vector<OrchestrationMemoryRow>> list_orchestration_memory(ReadTx& tx, std::string_view owner_node_id) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare(std::string(kSelectEntryColumns) + "WHERE owner_node_id = ?1 ORDER BY name ASC"));
  TRY(stmt.bind_all(owner_node_id));
  std::vector<OrchestrationMemoryRow> rows;
  // A row that read_entry cannot read is left out when row_or_skip gives nothing for it, so the
  // remaining entries are still listed; a failing step ends the whole call. The 2 is the position
  // of the name column.
  while (TRY(stmt.step()))
    if (auto entry = row_or_skip(tx, "orchestration_memory", stmt, 2, read_entry(stmt))) rows.push_back(std::move(*entry));
  return rows;
}

// True when an entry was removed, false when there was none by that name. The owner is not
// checked, so entries of a deleted node can still be removed.
Result<bool> delete_orchestration_memory(Tx& tx, std::string_view owner_node_id, std::string_view name) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare("DELETE FROM orchestration_memory WHERE owner_node_id = ?1 AND name = ?2"));
  TRY(stmt.bind_all(owner_node_id, name));
  return TRY(stmt.run()) > 0;
}

}  // namespace db::working_memory
