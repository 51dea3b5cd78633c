// Lasting marks that a running agent's provider failures leave on its login profile, so the
// profile list shows what went wrong before the next account check: an upstream provider that
// refused an OpenCode run (kept in the profile's capability records), and an authentication
// failure reported in a run's events (the profile becomes "auth_missing").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace db {
class Store;
}

namespace login_profiles {

// "OpenAI", "Kimi For Coding", "OpenCode Zen", "OpenRouter", "DeepSeek", "Groq", else "Model provider".
std::string upstream_provider_display_name(const std::optional<std::string>& provider_id);

// status_code 401: "{name} authentication failed. Reconnect this provider and run Test providers.",
// else "{name} has insufficient balance. Only its zero-priced models remain visible.". With a
// provider id the provider's capability record is marked (credentials invalid, or priced models
// unavailable) and the message set, the status kept; without one the status becomes
// "auth_missing" or "usage_limited". Sends "login-profiles:changed". Texts: the store's.
Status mark_login_profile_provider_failure(const app::AppHandle& app, db::Store& store, std::string_view profile_id,
                                           const std::optional<std::string>& provider_id, uint64_t status_code);

// Marks the profile "auth_missing" when the event ("provider_meta", a failed "provider_stop" or
// "error") carries one of the authentication codes; anything else changes nothing.
void sync_login_profile_auth_failure_from_event(const app::AppHandle& app, db::Store& store,
                                                std::string_view profile_id, const common::Json& event);

}  // namespace login_profiles
