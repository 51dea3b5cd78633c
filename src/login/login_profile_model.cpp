/*
 * Turns loosely typed input into the values that login profile code stores, compares and shows:
 * request JSON, provider and auth type names, failure texts, secrets and config trees. The
 * functions share no state, and they answer bad input with a returned failure, a false or a
 * fallback value. A save starts from the record read_json builds, passes the name and id checks,
 * then uses the hint and the cleaned config. Name checks compare exactly, so text must be trimmed
 * and lower-cased before it gets here.
 */
#include "login/login_profile_model.h"

#include <array>
#include <chrono>
#include <span>

#include "common/ascii_case.h"
#include "common/provider.h"
#include "common/utf8.h"

namespace login_profiles {

using common::ascii_lower;

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

// Folding the key first lets one needle cover several spellings: "API-Key" and "api_key" both
// become "apikey". The match is by substring, so "refreshTokens" counts as secret through "token".
bool is_secret_key(std::string_view key) {
  std::string normalised;
  for (char c : ascii_lower(key))
    if (c != '_' && c != '-') normalised += c;
  return contains_any(normalised,
                      {"secret", "token", "password", "credential", "authjson", "apikey", "privatekey", "accesskey"});
}

}  // namespace

bool is_supported_provider(std::string_view provider) {
  return common::parse_provider(provider).has_value();
}

Status validate_auth_type(std::string_view provider, std::string_view auth_type) {
  static constexpr std::string_view kCodexTypes[] = {"codex_api_key", "codex_chatgpt_session"};
  static constexpr std::string_view kClaudeTypes[] = {"claude_oauth", "claude_api_key", "claude_bedrock",
                                                      "claude_vertex", "claude_azure_foundry"};
  auto one_of = [&](std::span<const std::string_view> types) {
    for (auto t : types)
      if (t == auth_type) return true;
    return false;
  };
  const bool ok = (provider == kCodex && one_of(kCodexTypes)) || (provider == kClaude && one_of(kClaudeTypes)) ||
                  (provider == kOpenCode && auth_type == kOpenCodeAuth);
  if (ok) return {};
  return fail("auth type " + std::string(auth_type) + " is not supported for provider " + std::string(provider));
}

bool secret_comes_from_sign_in(std::string_view provider, std::string_view auth_type) {
  const std::optional<common::Provider> parsed = common::parse_provider(provider);
  // OpenCode has to be excluded by name: kOpenCodeAuth is itself that provider's
  // account_auth_type, so the comparison alone would let an OpenCode profile be saved without its
  // auth document.
  return parsed && parsed != common::Provider::opencode &&
         auth_type == common::provider_facts(*parsed).account_auth_type;
}

bool is_plain_profile_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The spelled-out ranges do not depend on the locale, and the bytes of a multi-byte UTF-8
  // character fall outside them. Path separators fail here too.
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string parse_error_without_input(std::string message) {
  if (auto cut = message.find("; last read:"); cut != std::string::npos) message.erase(cut);
  return message;
}

std::string_view status_text(ProfileStatus status) {
  switch (status) {
    case ProfileStatus::unchecked: return "unchecked";
    case ProfileStatus::checking: return "checking";
    case ProfileStatus::ready: return "ready";
    case ProfileStatus::auth_missing: return "auth_missing";
    case ProfileStatus::usage_limited: return "usage_limited";
    case ProfileStatus::invalid: return "invalid";
    case ProfileStatus::unknown_error: return "unknown_error";
    case ProfileStatus::runtime_error: return "runtime_error";
    case ProfileStatus::error: return "error";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new status lacks its text.
  return "unknown_error";
}

ProfileStatus status_from_live_check_error(std::string_view message) {
  const std::string text = ascii_lower(message);
  // The groups overlap, so their order decides: "401: invalid api key" contains "invalid" but
  // stops here as auth_missing, and "model usage limit reached" becomes usage_limited although
  // "model" is in the last group. Needles must be lower case, like the text.
  if (contains_any(text, {"auth", "unauthorized", "401", "login", "session has ended", "session ended",
                          "refresh token", "failed to refresh token", "api key"}))
    return ProfileStatus::auth_missing;
  if (contains_any(text, {"rate limit", "usage limit", "usage_limit", "quota", "insufficient_quota"}))
    return ProfileStatus::usage_limited;
  if (contains_any(text, {"invalid", "not found", "model", "forbidden", "403"})) return ProfileStatus::invalid;
  return ProfileStatus::unknown_error;
}

std::string redacted_secret_hint(std::string_view secret) {
  static constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022\u2022";
  const std::string_view trimmed = common::utf8::trim(secret);
  if (trimmed.size() < 24) return std::string(kBullets);
  // The last 4 characters: step back over 4 character starts (continuation bytes are skipped).
  size_t start = trimmed.size();
  // start - 1 lies inside the previous character and flooring moves to its first byte. With a
  // two-byte "é" ending a 30-byte secret, start goes from 30 to 28, so the hint does not begin
  // mid-character.
  for (int chars = 0; chars < 4 && start > 0; ++chars)
    start = common::utf8::floor_char_boundary(trimmed, start - 1);
  return std::string(kBullets) + std::string(trimmed.substr(start));
}

common::Json sanitize_config(common::Json value) {
  if (value.is_array()) {
    for (auto& element : value) element = sanitize_config(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  common::Json out = common::Json::object();
  // The key is tested before the recursion, so a secret-looking key takes its whole subtree with
  // it: {"env":{"API_KEY":"x","region":"y"}} becomes {"env":{"region":"y"}}.
  for (auto& [key, member] : value.items())
    if (!is_secret_key(key)) out[key] = sanitize_config(std::move(member));
  return out;
}

int64_t unix_timestamp() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

std::string provider_login_required_message(std::string_view provider) {
  if (auto parsed = common::parse_provider(provider))
    return "Log in to " + std::string(common::provider_facts(*parsed).display_name) + " in Managed Accounts.";
  return "Open Managed Accounts and log in to this coding agent.";
}

Result<UpsertLoginProfileRequest> read_json(const common::Json& value, json_read::Tag<UpsertLoginProfileRequest>) {
  static constexpr std::string_view kExpected = "struct UpsertLoginProfileRequest";
  constexpr const auto& kKeys = json_fields::kKeys<UpsertLoginProfileRequest>;
  // One pointer into value per key lets the object and array forms share the checks below. nullptr
  // means the key was missing, whereas a JSON null is a present member. The fixed indexes further
  // down depend on the described field order, from 0 for id to 6 for make_default.
  std::array<const common::Json*, 7> members{};
  if (value.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end()) members[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != kKeys.size())
      return fail(json_read::invalid_length(value.size(), std::string(kExpected) + " with 7 elements"));
    for (size_t i = 0; i < kKeys.size(); ++i) members[i] = &value[i];
  } else {
    return fail(json_read::invalid_type(value, kExpected));
  }
  for (size_t i : {1, 2, 3})
    if (!members[i]) return fail(json_read::missing_field(kKeys[i]));

  UpsertLoginProfileRequest request;
  if (members[0]) request.id = TRY(json_read::read<std::optional<std::string>>(*members[0]));
  request.provider = TRY(json_read::read<std::string>(*members[1]));
  request.display_name = TRY(json_read::read<std::string>(*members[2]));
  request.auth_type = TRY(json_read::read<std::string>(*members[3]));
  if (const common::Json* secret = members[4]; secret && !secret->is_null()) {
    if (!secret->is_string()) return fail("invalid type: " + json_read::type_name(*secret) + ", expected a string");
    request.secret = secret->get<std::string>();
  }
  // The shape of config is not checked here: arrays and scalars are taken over too, and a missing
  // key ends as null just like an explicit null.
  request.config = members[5] ? *members[5] : common::Json(nullptr);
  if (members[6]) request.make_default = TRY(json_read::read<std::optional<bool>>(*members[6]));
  return request;
}

common::Json login_profiles_changed_payload(const LoginProfile& profile) {
  return common::Json(to_json(LoginProfilesChangedEvent{profile.id, profile.status}));
}

}  // namespace login_profiles
