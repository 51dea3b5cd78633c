/*
 * Saves a login profile as two parts that share no transaction, a database row and a vault item,
 * and selects or updates profiles through their rows. A save runs its checks, writes the secret,
 * then writes the row, and undoes the secret if the row fails; the outer upsert wraps this with
 * lifecycle hooks and runtime files. secret_account_id derives the vault account from the profile
 * id, which ties the two parts together. Changing a status or a default and selecting a profile
 * leave the vault untouched.
 */
#include "login/login_profiles.h"

#include "common/ascii_case.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "login/auth_state.h"
#include "login/profile_lifecycle.h"

namespace login_profiles {

using common::ascii_lower;

namespace {

// Parsing serves only as a test: the caller stores the text itself, not the parsed value, and any
// JSON object passes, even {}.
Status check_opencode_auth(std::string_view secret) {
  auto parsed = common::parse_json(secret);
  if (!parsed) return fail("OpenCode auth must be valid auth.json content: " + parse_error_without_input(parsed.error()));
  if (!parsed->is_object()) return fail("OpenCode auth.json must contain a JSON object.");
  return {};
}

// Another profile of the same provider and auth type that already holds this secret.
Status refuse_duplicate_secret(db::Store& store, CredentialVault& vault, std::string_view id,
                               std::string_view provider, std::string_view auth_type, std::string_view secret) {
  const auto profiles = TRY(store.read([](db::ReadTx& tx) { return db::login_profiles::list_login_profiles(tx); }));
  for (const auto& other : profiles) {
    // The profile's own id is skipped, so saving the same secret again under that id is not
    // refused as a duplicate.
    if (other.id == id || other.provider != provider || other.auth_type != auth_type) continue;
    auto stored = vault.get_secret(secret_account_id(other.id));
    // Only the stored text is trimmed here. The secret argument must arrive trimmed, or equal
    // secrets would compare as different.
    if (stored && common::utf8::trim(*stored) == secret)
      return fail("a matching " + std::string(provider) + " login profile already exists: " + other.display_name);
  }
  return {};
}

// Undoes a secret write whose row could not be written: the previous secret goes back, or the
// new item goes when there was none. Best effort: the row write's error is what the caller reports.
void restore_secret(CredentialVault& vault, const std::string& account, const std::optional<std::string>& previous) {
  if (previous)
    (void)vault.set_secret(account, *previous);
  else
    (void)vault.delete_secret(account);
}

}  // namespace

Result<LoginProfile> upsert_login_profile_with_vault(db::Store& store, CredentialVault& vault,
                                                     const UpsertLoginProfileRequest& request) {
  // From here on the normalised copies count: " Codex " becomes "codex", the form that the exact
  // comparisons and the row need. The failure below still quotes the request as sent.
  const std::string provider = ascii_lower(common::utf8::trim(request.provider));
  if (!is_supported_provider(provider)) return fail("unsupported login provider: " + request.provider);
  const std::string auth_type = ascii_lower(common::utf8::trim(request.auth_type));
  TRY(validate_auth_type(provider, auth_type));

  const std::string_view requested_id = request.id ? common::utf8::trim(*request.id) : std::string_view();
  const std::string id = requested_id.empty() ? common::new_uuid_v4() : std::string(requested_id);
  // Tested before the first store or vault call, since the id selects the row and the vault
  // account. A generated UUID passes, being hex digits and hyphens.
  if (!is_plain_profile_id(id)) return fail(R"(login profile id must be letters, digits, ".", "-" or "_")");

  const std::string display_name(common::utf8::trim(request.display_name));
  if (display_name.empty()) return fail("display name is required");

  // A requested id without a row is not an error: existing stays empty and the save creates a
  // profile under that id.
  std::optional<LoginProfile> existing;
  if (auto found = store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, id); }))
    existing = std::move(*found);
  if (existing && existing->provider != provider)
    return fail("login profile " + id + " belongs to provider " + existing->provider);

  const int64_t now = store.now_unix_seconds();
  // A blank secret means no new secret: "  " trims to nothing, and the vault is then left as it
  // is.
  const std::string_view trimmed_secret = request.secret ? common::utf8::trim(*request.secret) : std::string_view();
  const std::optional<std::string> secret =
      trimmed_secret.empty() ? std::nullopt : std::optional<std::string>(trimmed_secret);
  if (!secret && !existing && !secret_comes_from_sign_in(provider, auth_type))
    return fail("a secret is required for managed login profiles");

  const bool opencode = provider == kOpenCode;
  const std::string account = secret_account_id(id);
  std::optional<std::string> hint;
  std::optional<std::string> previous_secret;
  if (secret) {
    if (opencode) TRY(check_opencode_auth(*secret));
    TRY(refuse_duplicate_secret(store, vault, id, provider, auth_type, *secret));
    // The old secret must be read before set_secret overwrites it, because restore_secret needs it
    // if the row write fails. The checks that can refuse the secret come earlier still, so a
    // refused request does not change the vault.
    if (existing) {
      if (auto stored = vault.get_secret(account)) previous_secret = std::move(*stored);
    }
    TRY(vault.set_secret(account, *secret));
    hint = opencode ? std::string(kOpenCodeHint) : redacted_secret_hint(*secret);
  }

  // The config is built from the request alone, without merging in the existing row's, so an
  // update sent without one gets {}.
  common::Json config = sanitize_config(request.config.is_null() ? common::Json::object() : request.config);
  // Erasing by key needs an object, and sanitize_config hands arrays and scalars back in their own
  // shape, hence the is_object test.
  if (opencode && secret && config.is_object()) config.erase("opencode_provider_capabilities");

  LoginProfile row;
  row.id = id;
  row.provider = provider;
  row.display_name = display_name;
  row.auth_type = auth_type;
  row.config = std::move(config);
  row.updated_at = now;
  row.created_at = existing ? existing->created_at : now;
  row.is_default = request.make_default.value_or(existing ? existing->is_default : true);
  // A check result belongs to the secret it was made with, so a new secret leaves status_message
  // and last_checked_at unset. The plan type is carried over in both cases where a row exists.
  if (secret) {
    row.redacted_hint = hint;
    row.status = status_text(ProfileStatus::unchecked);
    row.plan_type = existing ? existing->plan_type : std::nullopt;
  } else if (existing) {
    row.redacted_hint = existing->redacted_hint;
    row.status = existing->status;
    row.status_message = existing->status_message;
    row.plan_type = existing->plan_type;
    row.last_checked_at = existing->last_checked_at;
  } else {
    row.status = status_text(ProfileStatus::unchecked);
  }

  const std::optional<std::string> secret_ref = secret ? std::optional<std::string>(account) : std::nullopt;
  auto written = store.write([&](db::Tx& tx) {
    return db::login_profiles::write_login_profile_metadata(tx, row, secret_ref, /*clear_other_defaults=*/true);
  });
  // Without a new secret the vault was not written, so there is nothing to undo.
  if (!written && secret) restore_secret(vault, account, previous_secret);
  return written;
}

Result<LoginProfile> upsert_login_profile(const app::AppHandle& app, db::Store& store, CredentialVault& vault,
                                          const ProfileLifecycle* lifecycle, const UpsertLoginProfileRequest& request) {
  // This hook runs before validation, so it is called even for a save that is then refused. A
  // blank id is skipped because the save will generate a fresh one.
  if (request.id && lifecycle && lifecycle->end_readiness_generation) {
    if (auto id = common::utf8::trim(*request.id); !id.empty()) lifecycle->end_readiness_generation(id);
  }
  const bool new_secret = request.secret && !common::utf8::trim(*request.secret).empty();
  // An OpenCode auth update is told by the request as sent (ASCII case ignored, untrimmed).
  const bool opencode_auth_update = new_secret && ascii_lower(request.provider) == kOpenCode &&
                                    ascii_lower(request.auth_type) == kOpenCodeAuth;
  LoginProfile saved = TRY(upsert_login_profile_with_vault(store, vault, request));
  // The saved row is tested rather than the request because its names are normalised. A failed
  // save has already returned above, so runtime files are rewritten only for a stored profile.
  if (new_secret && saved.provider == kCodex && saved.auth_type == "codex_chatgpt_session")
    TRY(refresh_codex_auth_file(store, vault, app.dirs().cache_dir, saved.id));
  if (opencode_auth_update && lifecycle && lifecycle->after_opencode_auth_saved)
    saved = TRY(lifecycle->after_opencode_auth_saved(app, saved));
  return saved;
}

Result<std::vector<LoginProfile>> set_default_login_profile(db::Store& store, std::string_view provider,
                                                            const std::optional<std::string>& profile_id) {
  // Listing inside the same transaction makes the returned rows include the change just made.
  return store.write([&](db::Tx& tx) -> Result<std::vector<LoginProfile>> {
    TRY(db::login_profiles::set_default_login_profile(tx, provider, profile_id));
    return db::login_profiles::list_login_profiles(tx);
  });
}

Result<std::string> read_opencode_login_profile_auth(db::Store& store, CredentialVault& vault,
                                                     std::string_view profile_id) {
  const LoginProfile profile =
      TRY(store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); }));
  // Tested before the vault is asked, so the secret of any other kind of profile is not read.
  if (profile.provider != kOpenCode || profile.auth_type != kOpenCodeAuth)
    return fail("auth.json can only be read for OpenCode login profiles.");
  return vault.get_secret(secret_account_id(profile.id));
}

Result<LoginProfile> load_login_profile(db::Store& store, std::string_view profile_id) {
  return store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); });
}

Result<LoginProfile> mark_login_profile_status(db::Store& store, std::string_view profile_id, ProfileStatus status,
                                               const std::optional<std::string>& status_message) {
  // The row is read and written back in one write transaction. With a separate read, a save
  // landing in between would be overwritten by the older values.
  return store.write([&](db::Tx& tx) -> Result<LoginProfile> {
    LoginProfile profile = TRY(db::login_profiles::get_login_profile(tx, profile_id));
    const int64_t now = tx.now_unix_seconds();
    profile.status = status_text(status);
    profile.status_message = status_message;
    profile.last_checked_at = now;
    profile.updated_at = now;
    return db::login_profiles::write_login_profile_metadata(tx, profile, std::nullopt, /*clear_other_defaults=*/true);
  });
}

std::optional<LoginProfile> select_login_profile_for_provider(const std::vector<LoginProfile>& profiles,
                                                              std::string_view provider,
                                                              const std::optional<std::string>& requested_id) {
  const std::string_view ready = status_text(ProfileStatus::ready);
  // Returns a pointer into profiles, so nothing is copied until the final return. List order
  // breaks ties.
  auto first = [&](auto&& wanted) -> const LoginProfile* {
    for (const auto& p : profiles)
      if (p.provider == provider && wanted(p)) return &p;
    return nullptr;
  };
  const LoginProfile* chosen = nullptr;
  // Each later step runs only when the earlier ones found nothing. With A the default but
  // auth_missing and B ready, no requested id gives B. A requested id wins whatever its status,
  // and the last two steps can yield a profile that is not ready, so the result's status still
  // matters.
  if (requested_id) chosen = first([&](const LoginProfile& p) { return p.id == *requested_id; });
  if (!chosen) chosen = first([&](const LoginProfile& p) { return p.is_default && p.status == ready; });
  if (!chosen) chosen = first([&](const LoginProfile& p) { return p.status == ready; });
  if (!chosen) chosen = first([](const LoginProfile& p) { return p.is_default; });
  if (!chosen) chosen = first([](const LoginProfile&) { return true; });
  if (!chosen) return std::nullopt;
  return *chosen;
}

Status require_managed_login_profile(std::string_view agent_type, const std::optional<std::string>& login_profile_id) {
  // Only the presence of an id is tested; the profile is not looked up here.
  if (login_profile_id) return {};
  std::string_view label;
  if (agent_type == kCodex) label = "Codex";
  else if (agent_type == kClaude) label = "Claude";
  else if (agent_type == kOpenCode) label = "OpenCode";
  else return {};
  return fail(std::string(label) +
              " agent runs require an Quillbay login profile; refusing to fall back to global CLI credentials.");
}

void emit_login_profiles_changed(const app::AppHandle& app, const LoginProfile& profile) {
  app.emit(kLoginProfilesChangedEvent, login_profiles_changed_payload(profile));
}

}  // namespace login_profiles
