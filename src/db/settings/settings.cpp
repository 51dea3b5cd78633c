// Application key-value settings, this installation's identity, and the settings documents.
#include "db/settings/settings.h"

#include "common/ids.h"
#include "common/quote.h"
#include "db/row_skips.h"
#include "db/workspaces/workspaces.h"

namespace db {

namespace settings {
namespace {

// The stored value of key as the row holds it: none without a row, else the value or why it cannot
// be read as text.
Result<std::optional<Result<std::string>>> read_app_kv_value(ReadTx& tx, std::string_view key) {
  auto stmt = TRY(tx.conn().prepare("SELECT value FROM local_app_kv WHERE key = ?1"));
  TRY(stmt.bind_all(key));
  if (!TRY(stmt.step())) return std::optional<Result<std::string>>();
  return std::optional<Result<std::string>>(stmt.required_text(0));
}

// Reads an identifier kept under key, creating it once with a plain insert (an existing key is a
// constraint failure, never an overwrite). An identifier that cannot be read fails, naming its key
// as a skipped row's log line does: replacing it would give this installation another identity.
Result<std::string> read_or_create_identifier(Tx& tx, std::string_view key) {
  if (auto stored = TRY(read_app_kv_value(tx, key))) {
    if (!*stored)
      return fail("Cannot read local_app_kv key " + common::debug_quote(key) + ": " + stored->error());
    return std::move(**stored);
  }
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
  auto value = TRY(read_app_kv_value(tx, key));
  if (!value) return std::optional<std::string>();
  // An unreadable value reads as absent.
  return row_or_skip(tx, "local_app_kv", common::debug_quote(key), std::move(*value));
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
