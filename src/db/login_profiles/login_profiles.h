// Login-profile rows (`login_profiles`): the metadata of each managed login and the vault key of
// its secret (never the secret itself), and the live runs that use a profile.
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "db/sqlite.h"
#include "db/tx.h"

namespace db {

// One managed login of a provider ("codex", "claude" or "opencode"). It never holds the secret or
// the vault key. JSON: camelCase keys in field order, null for absent optional values.
struct LoginProfile {
  std::string id;
  std::string provider;
  std::string display_name;
  std::string auth_type;
  std::optional<std::string> redacted_hint;
  common::Json config = common::Json::object();
  std::string status;
  std::optional<std::string> status_message;
  std::optional<std::string> plan_type;
  bool is_default = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> last_checked_at;

  bool operator==(const LoginProfile&) const = default;
};
constexpr auto describe(json_read::Tag<LoginProfile>) {
  using json_fields::field;
  using R = LoginProfile;
  return json_fields::record<R>({.name = "LoginProfile", .module_path = "login_profiles"}, field<"id">(&R::id),
                                field<"provider">(&R::provider), field<"display_name">(&R::display_name),
                                field<"auth_type">(&R::auth_type), field<"redacted_hint">(&R::redacted_hint),
                                field<"config">(&R::config), field<"status">(&R::status),
                                field<"status_message">(&R::status_message), field<"plan_type">(&R::plan_type),
                                field<"is_default">(&R::is_default), field<"created_at">(&R::created_at),
                                field<"updated_at">(&R::updated_at), field<"last_checked_at">(&R::last_checked_at));
}

// A live run that uses a login profile; status and phase as stored. JSON: camelCase keys in field
// order.
struct ActiveLoginProfileRun {
  std::string login_profile_id;
  std::string run_id;
  std::string assistant_node_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_type;
  std::string status;
  std::string phase;
  int64_t updated_at = 0;
};
constexpr auto describe(json_read::Tag<ActiveLoginProfileRun>) {
  using json_fields::field;
  using R = ActiveLoginProfileRun;
  return json_fields::record<R>({.name = "ActiveLoginProfileRun", .module_path = "login_profiles"},
                                field<"login_profile_id">(&R::login_profile_id), field<"run_id">(&R::run_id),
                                field<"assistant_node_id">(&R::assistant_node_id),
                                field<"workspace_id">(&R::workspace_id), field<"agent_type">(&R::agent_type),
                                field<"status">(&R::status), field<"phase">(&R::phase),
                                field<"updated_at">(&R::updated_at));
}
using json_fields::writer::to_json;

// What deleting a login profile hands back so that the caller can restore the row.
struct DeletedLoginProfileMetadata {
  LoginProfile profile;
  std::optional<std::string> secret_ref;
};

}  // namespace db

namespace db::login_profiles {

// "login profile not found: {id}" when absent.
Result<LoginProfile> get_login_profile(ReadTx& tx, std::string_view profile_id);
// Ordered by provider, default first, then latest updated_at first.
Result<std::vector<LoginProfile>> list_login_profiles(ReadTx& tx);
// Upserts the row (provider and created_at of an existing row stay; secret_ref and redacted_hint
// are replaced only when given). With clear_other_defaults and a default profile, the provider's
// other marks are cleared first. Returns the stored profile.
Result<LoginProfile> write_login_profile_metadata(Tx& tx, const LoginProfile& profile,
                                                  const std::optional<std::string>& secret_ref,
                                                  bool clear_other_defaults);
// Sets status, message, plan type and the check time (also updated_at); returns the stored profile
// (or "login profile not found: {id}").
Result<LoginProfile> mark_login_profile_status(Tx& tx, std::string_view profile_id, std::string_view status,
                                               const std::optional<std::string>& status_message,
                                               const std::optional<std::string>& plan_type, int64_t checked_at);
// Clears the provider's default marks, then marks profile_id (when given; "login profile {id} does
// not belong to provider {provider}" undoes the clearing).
Status set_default_login_profile(Tx& tx, std::string_view provider, const std::optional<std::string>& profile_id);
// Refuses while live runs use the profile ("cannot delete login profile while {n} active run(s)
// use it"); the check and the delete share the caller's IMMEDIATE transaction, so no run can be
// admitted with the profile in between. Absent when no such row.
Result<std::optional<DeletedLoginProfileMetadata>> delete_login_profile_metadata(Tx& tx, std::string_view profile_id);
// Live runs of every profile, latest updated_at first.
Result<std::vector<ActiveLoginProfileRun>> list_active_login_profile_runs(ReadTx& tx);

// Reads a LoginProfile from the current row, whose first thirteen columns are id, provider,
// display_name, auth_type, redacted_hint, config_json, status, status_message, plan_type,
// is_default, created_at, updated_at, last_checked_at. config_json that does not parse becomes {};
// a column of the wrong storage type fails the read. Later columns are ignored.
Result<LoginProfile> login_profile_from_row(const sqlite::Statement& row);

}  // namespace db::login_profiles
