/*
 * Keeps one opaque text in the system keyring and offers saving, reading and clearing it in two
 * forms. The blocking forms open the keyring entry anew on each call, act on it and put their own
 * prefix on a failure. The other forms look up the application's keyring and hand the matching
 * blocking form to run_cloud_auth_task, whose result they return.
 */
#include "sync/cloud_session.h"

#include "login/keyring_credential_vault.h"

namespace auth_callback {

namespace {

Result<secure_store::Entry> open_session_entry(secure_store::Keyring& keyring) {
  auto entry = secure_store::open_entry(kCloudAuthService, kCloudSessionAccount, keyring);
  if (!entry) return fail("failed to open cloud auth vault: " + entry.error().message);
  return std::move(*entry);
}

bool is_missing(const secure_store::Error& error) { return error.kind == secure_store::ErrorKind::no_entry; }

}  // namespace

Status save_quillbay_cloud_session_blocking(secure_store::Keyring& keyring, std::string_view session_json) {
  // TRY passes an open failure on as it is, so it carries the opening text and not the saving one
  // as well.
  auto entry = TRY(open_session_entry(keyring));
  if (auto stored = secure_store::set_password(entry, session_json); !stored)
    return fail("failed to save cloud auth session: " + stored.error().message);
  return {};
}

Result<std::optional<std::string>> read_quillbay_cloud_session_blocking(secure_store::Keyring& keyring) {
  auto entry = TRY(open_session_entry(keyring));
  auto secret = entry.get_password();
  if (secret) return std::optional<std::string>(std::move(*secret));
  // A missing entry is a normal answer, an empty optional, so callers can tell an absent session
  // from a keyring that failed.
  if (is_missing(secret.error())) return std::optional<std::string>();
  return fail("failed to read cloud auth session: " + secret.error().message);
}

Status clear_quillbay_cloud_session_blocking(secure_store::Keyring& keyring) {
  auto entry = TRY(open_session_entry(keyring));
  if (auto deleted = entry.delete_credential(); !deleted && !is_missing(deleted.error()))
    return fail("failed to clear cloud auth session: " + deleted.error().message);
  return {};
}

Status save_quillbay_cloud_session(const app::AppHandle& app, std::string session_json) {
  auto& keyring = login_profiles::keyring_for(app);
  // The job owns the text it saves, while the keyring is captured by reference and has to outlive
  // the job.
  return run_cloud_auth_task<void>(app, [&keyring, session_json = std::move(session_json)]() -> Status {
    return save_quillbay_cloud_session_blocking(keyring, session_json);
  });
}

Result<std::optional<std::string>> read_quillbay_cloud_session(const app::AppHandle& app) {
  auto& keyring = login_profiles::keyring_for(app);
  return run_cloud_auth_task<std::optional<std::string>>(
      app, [&keyring] { return read_quillbay_cloud_session_blocking(keyring); });
}

Status clear_quillbay_cloud_session(const app::AppHandle& app) {
  auto& keyring = login_profiles::keyring_for(app);
  return run_cloud_auth_task<void>(app, [&keyring] { return clear_quillbay_cloud_session_blocking(keyring); });
}

}  // namespace auth_callback
