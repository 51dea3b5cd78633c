// The page's cloud session (its tokens and their expiry, one opaque text) kept across restarts in
// the Secret Service: one item, service "com.quillbay.quillbay.cloud-auth", account
// "quillbay-cloud-session", holding the text exactly as the page gave it. The back end never
// parses, checks, logs or copies it anywhere else: without a Secret Service the calls fail, there
// is no file to fall back to.
//
// Texts ({} is the keyring's own description, secure_store.h):
//   "failed to open cloud auth vault: {}"     the item's address is refused (any call)
//   "failed to save cloud auth session: {}"   storing failed; the previous item stays as it was
//   "failed to read cloud auth session: {}"   reading failed for another reason than no item
//   "failed to clear cloud auth session: {}"  deleting failed for another reason than no item
//   "cloud auth vault task failed: {}"        the blocking job itself failed (asynchronous forms)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/async_runtime.h"
#include "common/result.h"
#include "login/secure_store.h"

namespace auth_callback {

inline constexpr std::string_view kCloudAuthService = "com.quillbay.quillbay.cloud-auth";
inline constexpr std::string_view kCloudSessionAccount = "quillbay-cloud-session";

// The keychain work itself; each call blocks on D-Bus.
Status save_quillbay_cloud_session_blocking(secure_store::Keyring& keyring, std::string_view session_json);
// The stored text, or none when there is no item.
Result<std::optional<std::string>> read_quillbay_cloud_session_blocking(secure_store::Keyring& keyring);
// Deleting a missing item succeeds.
Status clear_quillbay_cloud_session_blocking(secure_store::Keyring& keyring);

// Runs one keychain job on the runtime's blocking pool and waits for it.
template <class T>
Result<T> run_cloud_auth_task(const app::AppHandle& app, std::function<Result<T>()> job) {
  return app.runtime().run_blocking<T>("cloud auth vault", std::move(job));
}

// The same three on the application's keyring (login_profiles::keyring_for), through the pool.
Status save_quillbay_cloud_session(const app::AppHandle& app, std::string session_json);
Result<std::optional<std::string>> read_quillbay_cloud_session(const app::AppHandle& app);
Status clear_quillbay_cloud_session(const app::AppHandle& app);

}  // namespace auth_callback
