// Application key-value settings, this installation's identity, and the settings documents.
#include "db/settings/settings.h"

#include "common/ids.h"
#include "db/workspaces/workspaces.h"

namespace db {

common::OrderedJson to_json(const LocalIdentity& identity) {
  common::OrderedJson out = common::OrderedJson::object();
  out["localUserId"] = identity.local_user_id;
  out["localDeviceId"] = identity.local_device_id;
  return out;
}

namespace settings {
namespace {

// Reads an identifier kept under key, creating it once with a plain insert (an existing key is a
// constraint failure, never an overwrite).
Result<std::string> read_or_create_identifier(Tx& tx, std::string_view key) {
  if (auto stored = TRY(local_app_kv_get(tx, key))) return *stored;
  std::string created = common::new_uuid_v4();
  auto insert = TRY(tx.conn().prepare(
      "INSERT INTO local_app_kv (key, value, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)"));
  TRY(insert.bind_all(key, created, tx.now_unix_seconds()));
  TRY(insert.run());
  return created;
}

struct SettingsDocument {
  std::string_view key;
  const char* invalid_prefix;
  const char* not_array;
};

constexpr SettingsDocument kPromptOverrides{kDefaultPromptOverridesKey, "Invalid default prompt overrides JSON: ",
                                            "Default prompt overrides JSON must be an array."};
constexpr SettingsDocument kTemplates{kOrchestrationUserTemplatesKey, "Invalid orchestration templates JSON: ",
                                      "Orchestration templates JSON must be an array."};

Status save_settings_document(Tx& tx, const SettingsDocument& doc, std::string_view text) {
  auto parsed = common::parse_json(text);
  if (!parsed) return fail(doc.invalid_prefix + parsed.error());
  if (!parsed->is_array()) return fail(doc.not_array);
  // Kept exactly as sent; its readers parse the elements themselves.
  return local_app_kv_set(tx, doc.key, text);
}

}  // namespace

Result<std::optional<std::string>> local_app_kv_get(ReadTx& tx, std::string_view key) {
  auto stmt = TRY(tx.conn().prepare("SELECT value FROM local_app_kv WHERE key = ?1"));
  TRY(stmt.bind_all(key));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.required_text(0)));
}

Status local_app_kv_set(Tx& tx, std::string_view key, std::string_view value) {
  auto stmt = TRY(tx.conn().prepare(
      "INSERT INTO local_app_kv (key, value, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
  TRY(stmt.bind_all(key, value, tx.now_unix_seconds()));
  TRY(stmt.run());
  return {};
}

Result<LocalIdentity> get_local_identity(Tx& tx) {
  LocalIdentity identity;
  identity.local_user_id = TRY(local_user_id(tx));
  TRY(workspaces::repair_legacy_cloud_owned_local_rows(tx, identity.local_user_id, std::nullopt));
  identity.local_device_id = TRY(local_device_id(tx));
  return identity;
}

Result<std::string> local_user_id(Tx& tx) { return read_or_create_identifier(tx, "local_user_id"); }

Result<std::string> local_device_id(Tx& tx) { return read_or_create_identifier(tx, "device_id"); }

Status save_default_prompt_overrides(Tx& tx, std::string_view prompts_json) {
  return save_settings_document(tx, kPromptOverrides, prompts_json);
}

Status save_orchestration_user_templates(Tx& tx, std::string_view templates_json) {
  return save_settings_document(tx, kTemplates, templates_json);
}

}  // namespace settings
}  // namespace db
