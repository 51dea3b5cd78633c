/*
 * Moves Codex and OpenCode logins between auth files on disk and the vault. The two persist
 * functions load the profile, return success when its provider or authentication type is not
 * theirs, check the file's text and hand the trimmed text to store_login_state, which writes the
 * vault first and the row second. refresh_codex_auth_file goes the other way, from the vault to
 * the file.
 */
#include "login/auth_state.h"

#include "common/file_io.h"
#include "common/json.h"
#include "common/utf8.h"
#include "db/login_profiles/login_profiles.h"
#include "login/login_profile_model.h"
#include "login/login_profiles.h"
#include "login/runtime_homes.h"
#include "process/path_text.h"

namespace login_profiles {
namespace fs = std::filesystem;

// The row is read again inside the write, so a change made to it meanwhile (a rename) is kept.
Status store_login_state(db::Store& store, CredentialVault& vault, std::string_view profile_id,
                         std::string_view secret, const std::string& hint) {
  // refresh_codex_auth_file derives the account from the profile id in the same way, so a change
  // here must be made there too or it will not find the secret.
  const std::string account = secret_account_id(profile_id);
  TRY(vault.set_secret(account, secret));
  return store.write([&](db::Tx& tx) -> Status {
    LoginProfile profile = TRY(db::login_profiles::get_login_profile(tx, profile_id));
    profile.redacted_hint = hint;
    // A clock set before 1970 gives a negative time, which is stored as 0.
    profile.updated_at = std::max<int64_t>(0, tx.now_unix_seconds());
    TRY(db::login_profiles::write_login_profile_metadata(tx, profile, account, /*clear_other_defaults=*/true));
    return {};
  });
}

Status persist_codex_auth_state(db::Store& store, CredentialVault& vault, std::string_view profile_id,
                                const fs::path& codex_home) {
  const LoginProfile profile = TRY(load_login_profile(store, profile_id));
  if (profile.provider != kCodex || profile.auth_type != "codex_chatgpt_session") return {};
  const fs::path auth_file = codex_home / "auth.json";
  auto text = common::read_file_text(auth_file);
  if (!text) return fail("failed to read Codex auth state " + path_text::lossy(auth_file) + ": " + text.error());
  // trimmed is a view into *text, so text must stay alive until store_login_state has returned.
  const std::string_view trimmed = common::utf8::trim(*text);
  if (trimmed.empty()) return fail("Codex auth state is empty: " + path_text::lossy(auth_file));
  return store_login_state(store, vault, profile_id, trimmed, redacted_secret_hint(trimmed));
}

Status persist_opencode_auth_state(db::Store& store, CredentialVault& vault, std::string_view profile_id,
                                   const fs::path& auth_path) {
  const LoginProfile profile = TRY(load_login_profile(store, profile_id));
  if (profile.provider != kOpenCode || profile.auth_type != kOpenCodeAuth) return {};
  auto text = common::read_file_text(auth_path);
  if (!text) return fail("failed to read OpenCode auth state " + path_text::lossy(auth_path) + ": " + text.error());
  // Parsing is a check and nothing more: what gets stored is the file's own text, trimmed, not the
  // parsed value written out again. An empty file fails here, so it needs no test of its own.
  auto parsed = common::parse_json(*text);
  if (!parsed) return fail("OpenCode auth state is invalid JSON: " + parse_error_without_input(parsed.error()));
  // Valid JSON such as [] or 12 gets past the parser and is refused here.
  if (!parsed->is_object()) return fail("OpenCode auth state must contain a JSON object.");
  return store_login_state(store, vault, profile_id, common::utf8::trim(*text), std::string(kOpenCodeHint));
}

Status refresh_codex_auth_file(db::Store& store, CredentialVault& vault, const fs::path& runtime_root,
                               std::string_view profile_id) {
  const LoginProfile profile = TRY(load_login_profile(store, profile_id));
  if (profile.provider != kCodex || profile.auth_type != "codex_chatgpt_session") return {};
  const std::string secret = TRY(vault.get_secret(secret_account_id(profile_id)));
  return replace_codex_auth_file(runtime_root, profile_id, secret);
}

}  // namespace login_profiles
