// The account check of an OpenCode profile, which reaches the models of every upstream provider
// whose credentials its auth document holds: the OpenCode adapter's readiness mode (120 s) reports
// the reachable models, each provider's credential and balance state, and a verdict. The models
// and the provider records are kept in the profile's configuration as they arrive, and the models
// also as the profile's accessible catalogue snapshot (through the store's catalogue family).
//
// Configuration keys: "opencode_model_catalog" (the adapter's model objects as sent),
// "opencode_model_catalog_checked_at" (Unix seconds), "opencode_provider_capabilities" (one
// record per provider id: "authStatus", "pricedModelAccess" and the copied report keys).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "db/model_catalogs/catalog_record.h"
#include "db/store.h"
#include "login/account_checks.h"
#include "login/credential_vault.h"
#include "login/credentials.h"

namespace login_profiles {

// Runs the check ("--providers a,b" when narrowed). Store failures while keeping what arrived end
// it as uncoded failures; a snapshot that cannot be stored is ignored. Texts: "OpenCode model
// catalog must contain an array.", "Login profile {id} is for {provider}, not opencode", "OpenCode
// account check exited with {status}.", and the verdicts of opencode_readiness_verdict.
CheckVerdict run_opencode_readiness_check(const app::AppHandle& app, db::Store& store, const db::LoginProfile& profile,
                                          const MaterializedRuntimeCredentials& credentials,
                                          const std::optional<std::vector<std::string>>& providers);

// The verdict of a "readiness" event: no connected provider "OpenCode is running, but this profile
// has no connected model providers."; usable models "OpenCode account connected with {n} usable
// models across {p} providers."; every provider refused "All connected OpenCode provider
// credentials were rejected. Reconnect this profile." (auth_missing); else "OpenCode provider
// credentials are valid, but no currently visible model has usable balance." (usage_limited).
CheckVerdict opencode_readiness_verdict(const common::Json& event);

// Merges capability reports (an array of {"providerId", "credentials", "pricedModelAccess", ...})
// into config's "opencode_provider_capabilities"; an "unknown" state keeps the one learned before.
void merge_opencode_provider_capabilities(common::Json& config, const common::Json& capabilities);

// The verdict from the stored catalogue and capability records; none when the catalogue is not an
// array or names no provider.
std::optional<CheckVerdict> merged_opencode_profile_readiness(const common::Json& config);

// The catalogue record of one adapter model object, or none when its id, modelId or providerId is
// missing or blank.
std::optional<runtime_model_catalog::RuntimeModelCatalogRecord> opencode_model_record(const common::Json& model,
                                                                                     int64_t checked_at_millis);

// Rewrites an OpenCode profile's auth file ({cache}/login-profiles/{id}/opencode/data/opencode/
// auth.json, 0600) from the vault; other profiles succeed untouched. Texts: the vault's, "OpenCode
// auth must be valid auth.json content: {}", "OpenCode auth.json must contain a JSON object.",
// "failed to create OpenCode auth directory: {}", the file write's.
Status refresh_opencode_auth_cache(const app::AppHandle& app, CredentialVault& vault, const db::LoginProfile& profile);

}  // namespace login_profiles
