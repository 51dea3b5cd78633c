// The row reader of login profiles, shared by every query that selects them.
#pragma once

#include "common/result.h"
#include "db/settings_records.h"
#include "db/sqlite.h"

namespace db {

// Reads a LoginProfile from the current row, whose first thirteen columns are id, provider,
// display_name, auth_type, redacted_hint, config_json, status, status_message, plan_type,
// is_default, created_at, updated_at, last_checked_at. config_json that does not parse becomes {};
// a column of the wrong storage type fails the read. Later columns are ignored.
Result<LoginProfile> login_profile_from_row(const sqlite::Statement& row);

}  // namespace db
