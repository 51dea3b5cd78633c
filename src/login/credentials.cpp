#include "login/credentials.h"

#include <cstring>
#include <span>

#include "common/utf8.h"
#include "db/login_profiles/login_profiles.h"
#include "login/keyring_credential_vault.h"
#include "login/launch_gate.h"
#include "login/output_redaction.h"
#include "login/runtime_homes.h"
#include "process/cli_path.h"
#include "process/path_text.h"

namespace login_profiles {
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// A setting copied as text: a JSON string that is not blank, trimmed. Anything else leaves the
// variable as it was.
void copy_optional_string(const common::Json& source, const char* key, const char* variable, Env& env) {
  if (!source.is_object()) return;
  auto it = source.find(key);
  if (it == source.end() || !it->is_string()) return;
  const std::string_view trimmed = common::utf8::trim(it->get_ref<const std::string&>());
  if (!trimmed.empty()) env[variable] = std::string(trimmed);
}

// A flag set only by the JSON value true.
void copy_optional_bool_as_one(const common::Json& source, const char* key, const char* variable, Env& env) {
  if (!source.is_object()) return;
  auto it = source.find(key);
  if (it != source.end() && it->is_boolean() && it->get<bool>()) env[variable] = "1";
}

enum class From { config, secret };
struct Row {
  From from;
  const char* key;
  const char* variable;
};
struct CloudType {
  std::string_view auth_type;
  const char* selector;
  std::span<const Row> rows;
  const char* skip_key;
  const char* skip_variable;
};

constexpr Row kBedrockRows[] = {
    {From::config, "aws_region", "AWS_REGION"},
    {From::config, "aws_profile", "AWS_PROFILE"},
    {From::config, "anthropic_bedrock_base_url", "ANTHROPIC_BEDROCK_BASE_URL"},
    {From::secret, "aws_access_key_id", "AWS_ACCESS_KEY_ID"},
    {From::secret, "aws_secret_access_key", "AWS_SECRET_ACCESS_KEY"},
    {From::secret, "aws_session_token", "AWS_SESSION_TOKEN"},
    {From::secret, "anthropic_bedrock_base_url", "ANTHROPIC_BEDROCK_BASE_URL"},
};
constexpr Row kVertexRows[] = {
    {From::config, "google_cloud_project", "GOOGLE_CLOUD_PROJECT"},
    {From::config, "google_cloud_location", "GOOGLE_CLOUD_LOCATION"},
    {From::config, "cloud_ml_region", "CLOUD_ML_REGION"},
    {From::config, "anthropic_vertex_base_url", "ANTHROPIC_VERTEX_BASE_URL"},
    {From::secret, "google_application_credentials", "GOOGLE_APPLICATION_CREDENTIALS"},
    {From::secret, "google_cloud_project", "GOOGLE_CLOUD_PROJECT"},
    {From::secret, "google_cloud_location", "GOOGLE_CLOUD_LOCATION"},
    {From::secret, "anthropic_vertex_base_url", "ANTHROPIC_VERTEX_BASE_URL"},
};
constexpr Row kFoundryRows[] = {
    {From::config, "azure_openai_endpoint", "AZURE_OPENAI_ENDPOINT"},
    {From::config, "azure_ai_foundry_endpoint", "AZURE_AI_FOUNDRY_ENDPOINT"},
    {From::config, "azure_deployment", "AZURE_OPENAI_DEPLOYMENT"},
    {From::config, "anthropic_foundry_base_url", "ANTHROPIC_FOUNDRY_BASE_URL"},
    {From::secret, "azure_openai_api_key", "AZURE_OPENAI_API_KEY"},
    {From::secret, "azure_api_key", "AZURE_API_KEY"},
    {From::secret, "azure_client_id", "AZURE_CLIENT_ID"},
    {From::secret, "azure_client_secret", "AZURE_CLIENT_SECRET"},
    {From::secret, "azure_tenant_id", "AZURE_TENANT_ID"},
    {From::secret, "anthropic_foundry_base_url", "ANTHROPIC_FOUNDRY_BASE_URL"},
};
const CloudType kCloudTypes[] = {
    {"claude_bedrock", "CLAUDE_CODE_USE_BEDROCK", kBedrockRows, "skip_bedrock_auth", "CLAUDE_CODE_SKIP_BEDROCK_AUTH"},
    {"claude_vertex", "CLAUDE_CODE_USE_VERTEX", kVertexRows, "skip_vertex_auth", "CLAUDE_CODE_SKIP_VERTEX_AUTH"},
    {"claude_azure_foundry", "CLAUDE_CODE_USE_FOUNDRY", kFoundryRows, "skip_foundry_auth",
     "CLAUDE_CODE_SKIP_FOUNDRY_AUTH"},
};

void apply_cloud_type(const CloudType& type, const common::Json& config, std::string_view secret, Env& env) {
  env[type.selector] = "1";
  env["CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST"] = "quillbay";
  const common::Json secret_object = common::parse_json(secret).value_or(common::Json::object());
  for (const Row& row : type.rows)
    copy_optional_string(row.from == From::config ? config : secret_object, row.key, row.variable, env);
  copy_optional_bool_as_one(config, type.skip_key, type.skip_variable, env);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "sk-ant-" + kind + two digits + "-" at the start of text.
bool has_setup_token_head(std::string_view text, std::string_view kind) {
  const size_t head = kClaudeTokenPrefix.size() + kind.size() + 3;
  if (text.size() < head || !text.starts_with(kClaudeTokenPrefix)) return false;
  const std::string_view rest = text.substr(kClaudeTokenPrefix.size());
  return rest.starts_with(kind) && is_ascii_digit(rest[kind.size()]) && is_ascii_digit(rest[kind.size() + 1]) &&
         rest[kind.size() + 2] == '-';
}

}  // namespace

size_t find_claude_token_prefix(std::string_view text, size_t from) {
  const char anchor = kClaudeTokenPrefix[kClaudeTokenPrefixAnchor];
  for (size_t at = from + kClaudeTokenPrefixAnchor; at < text.size();) {
    const void* hit = std::memchr(text.data() + at, anchor, text.size() - at);
    if (!hit) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - kClaudeTokenPrefixAnchor;
    if (text.substr(start, kClaudeTokenPrefix.size()) == kClaudeTokenPrefix) return start;
    at = start + kClaudeTokenPrefixAnchor + 1;
  }
  return std::string_view::npos;
}

bool is_claude_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '_';
}

bool is_recognized_claude_setup_token(std::string_view text) {
  if (!has_setup_token_head(text, kClaudeSetupTokenKind) && !has_setup_token_head(text, kClaudeShortSetupTokenKind))
    return false;
  if (text.size() < 40) return false;
  for (char c : text)
    if (!is_claude_token_char(c)) return false;
  return true;
}

Result<MaterializedRuntimeCredentials> materialize_runtime_credentials(LoginProfile profile, std::string secret,
                                                                       const fs::path& runtime_root) {
  MaterializedRuntimeCredentials out;
  out.profile_id = profile.id;
  out.provider = profile.provider;
  out.auth_type = profile.auth_type;
  const std::string& type = profile.auth_type;
  const common::Json& config = profile.config;
  Env& env = out.env;

  if (type == "codex_api_key") {
    env["OPENAI_API_KEY"] = secret;
    copy_optional_string(config, "openai_org_id", "OPENAI_ORG_ID", env);
    copy_optional_string(config, "openai_project_id", "OPENAI_PROJECT_ID", env);
    // A home of its own that exists; nothing in it is read back (codex_home stays unset).
    env["CODEX_HOME"] = path_text::lossy(TRY(prepare_codex_key_home(runtime_root, profile.id, secret)));
  } else if (type == "codex_chatgpt_session") {
    const fs::path home = TRY(prepare_codex_profile_home(runtime_root, profile.id));
    TRY(seed_auth_file(home / "auth.json", secret));
    env["CODEX_HOME"] = path_text::lossy(home);
    out.codex_home = home;
  } else if (type == "claude_api_key") {
    env["ANTHROPIC_API_KEY"] = secret;
    copy_optional_string(config, "anthropic_base_url", "ANTHROPIC_BASE_URL", env);
  } else if (type == "claude_oauth") {
    const std::string_view token = common::utf8::trim(secret);
    if (token.empty()) return fail("Claude login profile has no stored token. Reconnect this profile.");
    if (!is_recognized_claude_setup_token(token))
      return fail("This Claude profile was connected with an older login flow. Reconnect it to mint a long-lived token.");
    env["CLAUDE_CODE_OAUTH_TOKEN"] = std::string(token);
  } else if (type == "opencode_auth") {
    auto parsed = common::parse_json(secret);
    if (!parsed) return fail("OpenCode auth must be valid auth.json content: " + parse_error_without_input(parsed.error()));
    if (!parsed->is_object()) return fail("OpenCode auth.json must contain a JSON object.");
    const OpenCodeProfileHome home = TRY(prepare_opencode_profile_home(runtime_root, profile.id, secret));
    env["XDG_DATA_HOME"] = path_text::lossy(home.data);
    env["XDG_CONFIG_HOME"] = path_text::lossy(home.config);
    env["XDG_STATE_HOME"] = path_text::lossy(home.state);
    env["XDG_CACHE_HOME"] = path_text::lossy(home.cache);
    env["OPENCODE_DISABLE_AUTOUPDATE"] = "true";
    out.opencode_auth_path = home.auth_file;
  } else if (type == "external_cli") {
    return fail("external CLI login profiles cannot be materialized");
  } else {
    const CloudType* cloud = nullptr;
    for (const CloudType& candidate : kCloudTypes)
      if (candidate.auth_type == type) cloud = &candidate;
    if (!cloud) return fail("unsupported login profile auth type: " + type);
    apply_cloud_type(*cloud, config, secret, env);
  }
  out.secret_texts = secret_texts_of(secret);
  return out;
}

Result<MaterializedRuntimeCredentials> resolve_runtime_credentials(db::Store& store, CredentialVault& vault,
                                                                   std::string_view profile_id,
                                                                   const fs::path& runtime_root) {
  LoginProfile profile =
      TRY(store.read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, profile_id); }));
  std::string secret = TRY(vault.get_secret(secret_account_id(profile.id)));
  return materialize_runtime_credentials(std::move(profile), std::move(secret), runtime_root);
}

Result<MaterializedRuntimeCredentials> resolve_runtime_credentials_for_launch_with_vault(
    const app::AppHandle& app, db::Store& store, CredentialVault& vault, std::string_view profile_id,
    const fs::path& runtime_root) {
  auto resolved = resolve_runtime_credentials(store, vault, profile_id, runtime_root);
  if (!resolved && status_from_live_check_error(resolved.error()) == ProfileStatus::auth_missing)
    (void)mark_login_profile_auth_missing(app, store, profile_id, resolved.error());
  return resolved;
}

Result<MaterializedRuntimeCredentials> resolve_runtime_credentials_for_launch(const app::AppHandle& app,
                                                                              db::Store& store,
                                                                              std::string_view profile_id,
                                                                              const fs::path& runtime_root) {
  KeyringCredentialVault vault;
  return resolve_runtime_credentials_for_launch_with_vault(app, store, vault, profile_id, runtime_root);
}

void scrub_claude_auth_env(child_process::Command& command) {
  command.env("PATH", cli_path::build_tool_path());
  for (const char* variable :
       {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
        "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
        "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CONFIG_DIR"})
    command.env_remove(variable);
}

}  // namespace login_profiles
