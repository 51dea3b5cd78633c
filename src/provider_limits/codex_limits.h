// The usage limits of a Codex login: this executable in its Codex adapter mode with
// "--rate-limits-read", under the credentials of the chosen login profile, whose one JSON report is
// handed back as text. Codex is the only provider served.
//
// Nothing is logged and nothing retried. Credentials never appear in an error: the child's output
// is shown after redaction (login/output_redaction.h). Files that materialisation wrote stay after
// a later failure; a ChatGPT login the child refreshed is written back only after a good read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "db/store.h"
#include "login/credential_vault.h"
#include "runtime_env/codex_adapter_command.h"

namespace runtime_readiness {

inline constexpr std::chrono::seconds kProviderLimitsTimeout{10};
inline constexpr std::string_view kProviderLimitsLabel = "Codex provider limit refresh";

// Managed state that replaces the read's deadline for the running application: sanitized test
// builds on a loaded machine start Codex far slower than the ten seconds a user is given.
struct ProviderLimitsDeadline {
  std::chrono::nanoseconds timeout = kProviderLimitsTimeout;
};

// What one read needs, resolved by the caller.
struct CodexLimitsRead {
  runtime_scripts::AdapterCommand adapter;  // the adapter's command line, without the mode flag
  db::Store* store = nullptr;
  login_profiles::CredentialVault* vault = nullptr;
  std::filesystem::path runtime_root;       // the application cache directory
  std::optional<std::string> profile_id;    // none: the adapter's own default Codex home
  std::chrono::nanoseconds timeout = kProviderLimitsTimeout;
};

// Runs the read. With a profile its credentials are materialised (their text passes through), a
// profile of another provider fails with "Login profile {id} is for {provider}, not codex", and its
// environment is set over PATH (the tool path) and the inherited one. Results, trimmed output:
//   "Codex provider limit refresh failed. exit={code or unknown} stderr={stderr}"   not exit 0
//   "Codex provider limit refresh produced no output. stderr={stderr}"             blank stdout
//   "Failed to parse Codex provider limit refresh output: {parser}. output={stdout}" not one JSON value
//   the runner's text (process_runner.h), e.g. "... timed out after 10000ms. stderr=..."
//   persist_codex_auth_state's text for a "codex_chatgpt_session" profile whose write-back fails
// and otherwise the trimmed standard output.
Result<std::string> read_codex_provider_limits(const CodexLimitsRead& read);

// The same for the running application: the adapter command (which may install Codex first; its
// text passes through), the keyring vault and the cache directory ("Could not resolve app cache
// dir: {}"). store is the application's store, null when it has none open: a read with a profile
// then fails with "Could not open the store: it is not open yet"; one without needs no store.
Result<std::string> read_codex_provider_limits(const app::AppHandle& app, db::Store* store,
                                               const std::optional<std::string>& profile_id);

// The command's work: the provider trimmed and ASCII-lower-cased must be "codex", else
// "Unsupported provider for usage refresh: {it}"; the store and the profile id are passed unchanged.
Result<std::string> refresh_provider_limits(const app::AppHandle& app, db::Store* store, std::string_view provider,
                                            const std::optional<std::string>& profile_id);

}  // namespace runtime_readiness
