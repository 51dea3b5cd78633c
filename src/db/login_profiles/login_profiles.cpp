// Login-profile rows: the metadata of each managed login and the vault key of its secret.
#include "db/login_profiles/login_profiles.h"

#include "db/row_skips.h"

namespace db {

using sqlite::Connection;
using sqlite::Statement;

namespace {

// login_profile_from_row reads these columns by position, 0 to 12, so a column added, dropped or
// moved here needs the same change there. The FROM clause is left to each query, which lets the
// delete append secret_ref as column 13.
constexpr const char* kProfileColumns =
    "SELECT id, provider, display_name, auth_type, redacted_hint, config_json, status, status_message, plan_type, "
    "is_default, created_at, updated_at, last_checked_at";

// A run holds its profile until it ends, is cleaned up or waits for the user.
constexpr const char* kSelectActiveRuns =
    "SELECT login_profile_id, run_id, assistant_node_id, workspace_id, agent_type, status, phase, updated_at "
    "FROM agent_run_ledger WHERE login_profile_id IS NOT NULL AND cleanup_completed = 0 "
    "AND terminal_status IS NULL AND status NOT IN ('completed', 'cancelled', 'failed', 'error', 'failed_setup', "
    "'failed_spawn', 'failed_finalization', 'failed_runtime', 'needs_user_action') ORDER BY updated_at DESC";

// NULL gives an empty optional, while an empty string stays a present value.
Result<std::optional<std::string>> optional_text_column(const Statement& row, int column) {
  if (row.is_null(column)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(row.required_text(column)));
}

// Column numbers follow the order in kSelectActiveRuns. One row that cannot be read fails the
// whole list instead of being skipped, so delete_login_profile_metadata stops rather than count
// too few runs.
Result<std::vector<ActiveLoginProfileRun>> select_active_runs(Connection& conn) {
  auto stmt = TRY(conn.prepare(kSelectActiveRuns));
  std::vector<ActiveLoginProfileRun> runs;
  while (TRY(stmt.step())) {
    ActiveLoginProfileRun run;
    run.login_profile_id = TRY(stmt.required_text(0));
    run.run_id = TRY(stmt.required_text(1));
    run.assistant_node_id = TRY(stmt.required_text(2));
    run.workspace_id = TRY(optional_text_column(stmt, 3));
    run.agent_type = TRY(optional_text_column(stmt, 4));
    run.status = TRY(stmt.required_text(5));
    run.phase = TRY(stmt.required_text(6));
    run.updated_at = TRY(stmt.required_int64(7));
    runs.push_back(std::move(run));
  }
  return runs;
}

// Matches by provider alone, so updated_at moves on unmarked rows too. A provider without rows is
// no error, since the number of changed rows is not looked at.
Status clear_provider_defaults(Connection& conn, std::string_view provider, int64_t now) {
  auto stmt = TRY(conn.prepare("UPDATE login_profiles SET is_default = 0, updated_at = ?2 WHERE provider = ?1"));
  TRY(stmt.bind_all(provider, now));
  TRY(stmt.run());
  return {};
}
}  // namespace

namespace login_profiles {

Result<LoginProfile> login_profile_from_row(const Statement& row) {
  LoginProfile profile;
  profile.id = TRY(row.required_text(0));
  profile.provider = TRY(row.required_text(1));
  profile.display_name = TRY(row.required_text(2));
  profile.auth_type = TRY(row.required_text(3));
  profile.redacted_hint = TRY(optional_text_column(row, 4));
  // The parse result is tested rather than passed to TRY, so a profile with broken config text can
  // still be read and listed.
  auto config = common::parse_json(TRY(row.required_text(5)));
  profile.config = config ? std::move(*config) : common::Json::object();
  profile.status = TRY(row.required_text(6));
  profile.status_message = TRY(optional_text_column(row, 7));
  profile.plan_type = TRY(optional_text_column(row, 8));
  // SQLite has no boolean type: the mark is an integer, and whatever is not zero counts as
  // default.
  profile.is_default = TRY(row.required_int64(9)) != 0;
  profile.created_at = TRY(row.required_int64(10));
  profile.updated_at = TRY(row.required_int64(11));
  if (!row.is_null(12)) profile.last_checked_at = TRY(row.required_int64(12));
  return profile;
}

Result<LoginProfile> get_login_profile(ReadTx& tx, std::string_view profile_id) {
  sqlite::Connection& conn = tx.conn();
  auto stmt = TRY(conn.prepare(std::string(kProfileColumns) + " FROM login_profiles WHERE id = ?1"));
  TRY(stmt.bind_all(profile_id));
  // A missing row is an error here, not an empty result. The write and status functions below rely
  // on that when they end with this call.
  if (!TRY(stmt.step())) return fail("login profile not found: " + std::string(profile_id));
  // The row must be read while stmt still stands on it; the returned profile owns its strings.
  return login_profile_from_row(stmt);
}

Result<std::vector<LoginProfile>> list_login_profiles(ReadTx& tx) {
  sqlite::Connection& conn = tx.conn();
  // is_default is 0 or 1 as written by this code, so descending order puts the default profile
  // ahead of its provider's others.
  auto stmt = TRY(conn.prepare(std::string(kProfileColumns) +
                               " FROM login_profiles ORDER BY provider, is_default DESC, updated_at DESC"));
  std::vector<LoginProfile> profiles;
  // A row that yields no profile is left out and the loop goes on, while a failing step ends the
  // listing with an error.
  while (TRY(stmt.step()))
    if (auto profile = row_or_skip(tx, "login_profiles", stmt, 0, login_profile_from_row(stmt)))
      profiles.push_back(std::move(*profile));
  return profiles;
}

Result<LoginProfile> write_login_profile_metadata(Tx& tx, const LoginProfile& profile,
                                                  const std::optional<std::string>& secret_ref,
                                                  bool clear_other_defaults) {
  const int64_t now = tx.now_unix_seconds();
  sqlite::Connection& conn = tx.conn();
  // Clearing must come before the upsert, or it would wipe the mark that the upsert has just set.
  // When the profile is not a default, the other rows keep their marks even if clearing was asked
  // for.
  if (clear_other_defaults && profile.is_default) TRY(clear_provider_defaults(conn, profile.provider, now));
  // COALESCE keeps the stored secret_ref and redacted_hint when the new value is NULL, so this
  // call can replace them but not remove them. The other nullable columns are taken as given: a
  // profile without status_message, plan_type or last_checked_at sets those to NULL.
  auto upsert = TRY(conn.prepare(
      "INSERT INTO login_profiles (id, provider, display_name, auth_type, secret_ref, redacted_hint, config_json, "
      "status, status_message, plan_type, is_default, created_at, updated_at, last_checked_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
      "ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, auth_type = excluded.auth_type, "
      "secret_ref = COALESCE(excluded.secret_ref, login_profiles.secret_ref), "
      "redacted_hint = COALESCE(excluded.redacted_hint, login_profiles.redacted_hint), "
      "config_json = excluded.config_json, status = excluded.status, status_message = excluded.status_message, "
      "plan_type = excluded.plan_type, is_default = excluded.is_default, updated_at = excluded.updated_at, "
      "last_checked_at = excluded.last_checked_at"));
  // The values are bound in the order ?1 to ?14. secret_ref goes fifth and comes from its own
  // parameter, because LoginProfile does not carry it. updated_at is the caller's value, not the
  // time used for the clearing.
  TRY(upsert.bind_all(profile.id, profile.provider, profile.display_name, profile.auth_type, secret_ref,
                      profile.redacted_hint, common::to_compact(profile.config), profile.status,
                      profile.status_message, profile.plan_type, profile.is_default, profile.created_at,
                      profile.updated_at, profile.last_checked_at));
  TRY(upsert.run());
  // The row is read back because it can differ from the argument, for example when an existing row
  // kept its hint, provider or created_at.
  return get_login_profile(tx, profile.id);
}

Result<LoginProfile> mark_login_profile_status(Tx& tx, std::string_view profile_id, std::string_view status,
                                               const std::optional<std::string>& status_message,
                                               const std::optional<std::string>& plan_type, int64_t checked_at) {
  // Unlike the upsert's hint, an absent message or plan type overwrites the stored one with NULL.
  // ?5 serves both time columns, so five values are enough.
  auto stmt = TRY(tx.conn().prepare(
      "UPDATE login_profiles SET status = ?2, status_message = ?3, plan_type = ?4, last_checked_at = ?5, "
      "updated_at = ?5 WHERE id = ?1"));
  TRY(stmt.bind_all(profile_id, status, status_message, plan_type, checked_at));
  // The number of changed rows is not needed: for an unknown id nothing changes and the read below
  // reports it.
  TRY(stmt.run());
  return get_login_profile(tx, profile_id);
}

Status set_default_login_profile(Tx& tx, std::string_view provider, const std::optional<std::string>& profile_id) {
  sqlite::Connection& conn = tx.conn();
  // Runs even without a profile_id, which leaves the provider with no default at all.
  TRY(clear_provider_defaults(conn, provider, tx.now_unix_seconds()));
  if (profile_id) {
    auto mark = TRY(conn.prepare(
        "UPDATE login_profiles SET is_default = 1, updated_at = ?3 WHERE provider = ?1 AND id = ?2"));
    TRY(mark.bind_all(provider, *profile_id, tx.now_unix_seconds()));
    // The update matches on provider and id together, so zero changed rows means that the id is
    // unknown or belongs to another provider. The marks are already cleared by then, and getting
    // them back depends on the caller's transaction being rolled back on this failure.
    if (TRY(mark.run()) == 0)
      return fail("login profile " + *profile_id + " does not belong to provider " + std::string(provider));
  }
  return {};
}

Result<std::optional<DeletedLoginProfileMetadata>> delete_login_profile_metadata(Tx& tx, std::string_view profile_id) {
  using Deleted = std::optional<DeletedLoginProfileMetadata>;
  sqlite::Connection& conn = tx.conn();
  // The live-run test shares the delete's transaction (the writer's, IMMEDIATE), so no run can be
  // admitted with this profile between the test and the delete.
  size_t users = 0;
  // Counting from the shared query keeps one definition of an active run for this test and for
  // list_active_login_profile_runs.
  for (const auto& run : TRY(select_active_runs(conn)))
    if (run.login_profile_id == profile_id) ++users;
  if (users > 0) return fail("cannot delete login profile while " + std::to_string(users) + " active run(s) use it");

  // The row is copied out before it is deleted, because afterwards nothing is left to build the
  // caller's restore data from. The inner block also ends the select statement before the delete
  // is prepared.
  Deleted deleted;
  {
    auto select = TRY(conn.prepare(std::string(kProfileColumns) + ", secret_ref FROM login_profiles WHERE id = ?1"));
    TRY(select.bind_all(profile_id));
    if (TRY(select.step()))
      deleted = DeletedLoginProfileMetadata{TRY(login_profile_from_row(select)), TRY(optional_text_column(select, 13))};
  }
  // An unknown id is a success with an empty result. The run test comes first, so an id that
  // active runs still name is refused even when its row is gone.
  if (!deleted) return deleted;
  auto remove = TRY(conn.prepare("DELETE FROM login_profiles WHERE id = ?1"));
  TRY(remove.bind_all(profile_id));
  TRY(remove.run());
  return deleted;
}

Result<std::vector<ActiveLoginProfileRun>> list_active_login_profile_runs(ReadTx& tx) {
  return select_active_runs(tx.conn());
}

}  // namespace login_profiles
}  // namespace db
