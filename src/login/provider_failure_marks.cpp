/*
 * Turns provider failures seen during a run into stored marks on the run's login profile. One
 * entry point takes an HTTP-like status code and either records a capability report for a known
 * upstream provider or changes the status of the whole profile. The other reads a run event, picks
 * a code and a reason from the places that event type keeps them, and marks the profile when the
 * code is an authentication one.
 */
#include "login/provider_failure_marks.h"

#include "common/json_members.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/launch_gate.h"
#include "login/login_profiles.h"
#include "login/opencode_check.h"

namespace login_profiles {

namespace {

using common::string_member;

// The first of the candidates that is a string member of its object.
std::optional<std::string> first_string(std::initializer_list<std::pair<const common::Json*, const char*>> candidates) {
  // Order is priority, and a null object is skipped, so callers can list "meta" without checking
  // that the event has one.
  for (const auto& [object, key] : candidates)
    if (object)
      if (const std::string* value = string_member(*object, key)) return *value;
  return std::nullopt;
}

bool is_auth_code(std::string_view code) {
  return code == "auth_error" || code == "auth_missing" || code == "codex_auth_missing" || code == "claude_auth_missing";
}

}  // namespace

std::string upstream_provider_display_name(const std::optional<std::string>& provider_id) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"openai", "OpenAI"},         {"kimi-for-coding", "Kimi For Coding"}, {"opencode", "OpenCode Zen"},
      {"openrouter", "OpenRouter"}, {"deepseek", "DeepSeek"},               {"groq", "Groq"}};
  // An absent id and an id missing from the table both end in the generic name.
  if (provider_id)
    for (const auto& [id, name] : kNames)
      if (*provider_id == id) return std::string(name);
  return "Model provider";
}

Status mark_login_profile_provider_failure(const app::AppHandle& app, db::Store& store, std::string_view profile_id,
                                           const std::optional<std::string>& provider_id, uint64_t status_code) {
  const std::string name = upstream_provider_display_name(provider_id);
  db::LoginProfile profile =
      TRY(store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); }));
  // Any status other than 401 is treated as exhausted balance, so callers must pass no other kinds
  // of failure here.
  const bool refused = status_code == 401;
  const std::string message = refused ? name + " authentication failed. Reconnect this provider and run Test providers."
                                      : name + " has insufficient balance. Only its zero-priced models remain visible.";
  db::LoginProfile written;
  if (provider_id) {
    const int64_t now = store.clock().now_unix_seconds();
    // The report has a single entry, for the provider that failed. A 401 says nothing about
    // prices, hence "unknown"; the other case implies the credentials were accepted, hence
    // "valid". "checkedAt" is in milliseconds while the profile's own times are in seconds: now =
    // 1700000000 gives 1700000000000.
    const common::Json report = common::Json::array({{{"providerId", *provider_id},
                                                      {"credentials", refused ? "invalid" : "valid"},
                                                      {"pricedModelAccess", refused ? "unknown" : "unavailable"},
                                                      {"checkedAt", now * 1000},
                                                      {"method", "runtime_error"}}});
    merge_opencode_provider_capabilities(profile.config, report);
    profile.status_message = message;
    profile.last_checked_at = now;
    profile.updated_at = now;
    written = TRY(store.write([&](db::Tx& tx) {
      return db::login_profiles::write_login_profile_metadata(tx, profile, std::nullopt, /*clear_other_defaults=*/true);
    }));
  } else {
    // Without a provider id there is no capability record to address, so the failure is put on the
    // profile's status instead.
    written = TRY(mark_login_profile_status(store, profile_id,
                                            refused ? ProfileStatus::auth_missing : ProfileStatus::usage_limited, message));
  }
  emit_login_profiles_changed(app, written);
  return {};
}

void sync_login_profile_auth_failure_from_event(const app::AppHandle& app, db::Store& store,
                                                std::string_view profile_id, const common::Json& event) {
  const std::string* type = string_member(event, "type");
  if (!type) return;
  auto meta_it = event.find("meta");
  // Stays null when the event has no "meta"; the "error" branch passes it on as it is.
  const common::Json* meta = meta_it != event.end() ? &*meta_it : nullptr;
  std::optional<std::string> code, reason;
  if (*type == "provider_meta") {
    if (!meta) return;
    code = first_string({{meta, "provider_error_code"}});
    reason = first_string({{meta, "provider_error_message"}});
  } else if (*type == "provider_stop") {
    const std::string* status = string_member(event, "provider_status");
    if (!status || *status != "failed") return;
    // The stop reason counts when no error code is given: a failed stop with just
    // "provider_stop_reason" set to "auth_error" marks the profile. With an error code of
    // "rate_limited" beside it, that code wins and nothing is marked.
    code = first_string({{&event, "provider_error_code"}, {&event, "provider_stop_reason"}});
    reason = first_string({{&event, "provider_error_message"}, {&event, "final_content"}});
  } else if (*type == "error") {
    code = first_string({{&event, "provider_error_code"}, {meta, "provider_error_code"}});
    reason = first_string({{&event, "provider_error_message"}, {&event, "content"}, {&event, "data"},
                           {meta, "provider_error_message"}});
  } else {
    return;
  }
  // Codes must match exactly. A missing reason does not prevent the mark, and a mark that fails is
  // dropped, since this function has no result to report it with.
  if (!code || !is_auth_code(*code)) return;
  (void)mark_login_profile_auth_missing(app, store, profile_id, reason.value_or(""));
}

}  // namespace login_profiles
