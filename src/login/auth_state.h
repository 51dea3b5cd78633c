// Reading a runtime's rewritten login back into the vault after a child has ended: the other half
// of the round trip that runtime_homes.h seeds. Callers (a run's exit, an account check, the
// provider-limits read, a sign-in) may call both for any profile: they are quiet no-ops for other
// providers and authentication types. The profile's status is never touched and no event is sent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/store.h"
#include "login/credential_vault.h"

namespace login_profiles {

// For a ("codex", "codex_chatgpt_session") profile: the trimmed auth.json of codex_home goes into
// the vault, then the row gets its redacted hint, update time and secret reference. Texts: the
// store's lookup text, "failed to read Codex auth state {}: {}", "Codex auth state is empty: {}",
// the vault's and the store's. A failure after the vault write leaves the new secret with the old
// hint; the next persist repeats it.
// Stores secret in the vault under the profile's account, then the row's hint, update time and
// secret reference. Vault and store errors pass through.
Status store_login_state(db::Store& store, CredentialVault& vault, std::string_view profile_id,
                         std::string_view secret, const std::string& hint);

Status persist_codex_auth_state(db::Store& store, CredentialVault& vault, std::string_view profile_id,
                                const std::filesystem::path& codex_home);

// For an ("opencode", "opencode_auth") profile: the auth file must hold a JSON object ("failed to
// read OpenCode auth state {}: {}", "OpenCode auth state is invalid JSON: {}", "OpenCode auth
// state must contain a JSON object."); its trimmed text goes into the vault and the row's hint
// becomes "Managed OpenCode credentials".
Status persist_opencode_auth_state(db::Store& store, CredentialVault& vault, std::string_view profile_id,
                                   const std::filesystem::path& auth_path);

// After a new secret was stored for a ("codex", "codex_chatgpt_session") profile (a save or a
// sign-in): replaces auth.json of the profile's Codex home with the vault's copy, so that the next
// child does not use the old login and write it back over the new one. Other profiles: nothing.
Status refresh_codex_auth_file(db::Store& store, CredentialVault& vault, const std::filesystem::path& runtime_root,
                               std::string_view profile_id);

}  // namespace login_profiles
