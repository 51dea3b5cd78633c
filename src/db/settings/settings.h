// Application settings kept in `local_app_kv`: plain key-values, this installation's identity, and
// the two settings documents (default prompt overrides, orchestration templates).
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "db/tx.h"

namespace db {

// This installation's identity. JSON: {"localUserId", "localDeviceId"}.
struct LocalIdentity {
  std::string local_user_id;
  std::string local_device_id;
};
constexpr auto describe(json_read::Tag<LocalIdentity>) {
  using json_fields::field;
  return json_fields::record<LocalIdentity>({.name = "LocalIdentity", .module_path = "db"},
                                            field<"local_user_id">(&LocalIdentity::local_user_id),
                                            field<"local_device_id">(&LocalIdentity::local_device_id));
}
using json_fields::writer::to_json;

}  // namespace db

namespace db::settings {

inline constexpr std::string_view kDefaultPromptOverridesKey = "default_prompt_overrides";
inline constexpr std::string_view kOrchestrationUserTemplatesKey = "orchestration_user_templates";

Result<std::optional<std::string>> local_app_kv_get(ReadTx& tx, std::string_view key);
// Upsert: a new key gets created_at = updated_at = now; an existing one keeps created_at.
Status local_app_kv_set(Tx& tx, std::string_view key, std::string_view value);

// Creates the local user id and the device id on first use (UUID v4, stored once), re-homes the
// pending outbox events of the local user's backed-up workspaces onto the local user
// (workspaces::repair_legacy_cloud_owned_local_rows), and returns both ids as stored. Inside one
// IMMEDIATE transaction, so processes starting together agree on the ids.
Result<LocalIdentity> get_local_identity(Tx& tx);
// Reads or creates the local user id (without the re-home of get_local_identity).
Result<std::string> local_user_id(Tx& tx);
// Reads or creates the device id.
Result<std::string> local_device_id(Tx& tx);

// Store a JSON array text exactly as given, after checking that it parses and is an array:
// "Invalid default prompt overrides JSON: {reason}" / "Default prompt overrides JSON must be an
// array." and "Invalid orchestration templates JSON: {reason}" / "Orchestration templates JSON
// must be an array.".
Status save_default_prompt_overrides(Tx& tx, std::string_view prompts_json);
Status save_orchestration_user_templates(Tx& tx, std::string_view templates_json);

}  // namespace db::settings
