#include "login/login_import.h"

#include <array>
#include <cstdlib>
#include <fstream>

#include "common/ascii_case.h"
#include "common/json_record.h"
#include "common/provider.h"
#include "common/utf8.h"
#include "login/login_profile_model.h"
#include "login/login_profiles.h"
#include "login/opencode_check.h"
#include "login/profile_deletion.h"
#include "login/readiness_coordinator.h"
#include "platform/app_dirs.h"
#include "process/path_text.h"

namespace login_profiles {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenCodeCandidate = "file:opencode:default";

struct KeySource {
  std::string_view variable;
  std::string_view provider;
  std::string_view auth_type;
  std::string_view display_name;
};
constexpr std::array<KeySource, 2> kKeySources = {
    KeySource{"OPENAI_API_KEY", "codex", "codex_api_key", "OpenAI API key"},
    KeySource{"ANTHROPIC_API_KEY", "claude", "claude_api_key", "Anthropic API key"}};

// The variable's trimmed value, when set and not blank.
std::optional<std::string> env_value(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (!value) return std::nullopt;
  std::string trimmed(common::utf8::trim(value));
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool from_source(const db::LoginProfile& profile, std::string_view provider, std::string_view auth_type,
                 std::string_view source) {
  if (profile.provider != provider || profile.auth_type != auth_type || !profile.config.is_object()) return false;
  auto marker = profile.config.find("imported_from");
  return marker != profile.config.end() && marker->is_string() && marker->get_ref<const std::string&>() == source;
}

std::vector<db::LoginProfile> profiles_of_source(db::Store& store, std::string_view provider, std::string_view auth_type,
                                                 std::string_view source) {
  auto all = store.read([](db::ReadTx& tx) { return db::login_profiles::list_login_profiles(tx); });
  std::vector<db::LoginProfile> out;
  if (!all) return out;  // an unreadable list counts as empty
  for (auto& profile : *all)
    if (from_source(profile, provider, auth_type, source)) out.push_back(std::move(profile));
  return out;
}

Result<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) return fail("Could not read " + path_text::lossy(path) + ": the file could not be read");
  if (!common::utf8::is_valid(text))
    return fail("Could not read " + path_text::lossy(path) + ": stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<ImportLoginCandidateRequest> read_json(const common::Json& value, json_read::Tag<ImportLoginCandidateRequest>) {
  constexpr const auto& kKeys = json_fields::kKeys<ImportLoginCandidateRequest>;
  if (value.is_array() && value.size() != kKeys.size())
    return fail(json_read::invalid_length(value.size(), "struct ImportLoginCandidateRequest with 3 elements"));
  const auto m = TRY(json_read::RecordMembers::of(value, "ImportLoginCandidateRequest", kKeys));
  ImportLoginCandidateRequest request;
  request.candidate_id = TRY(m.required<std::string>(0));
  request.display_name = TRY(m.optional<std::string>(1));
  request.make_default = TRY(m.optional<bool>(2));
  TRY(m.finish());
  return request;
}

std::optional<fs::path> default_opencode_auth_path() {
  if (auto data_home = env_value("XDG_DATA_HOME")) return fs::path(*data_home) / "opencode" / "auth.json";
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "opencode" / "auth.json";
}

std::string display_name_or_default(const std::optional<std::string>& requested, std::string_view fallback) {
  if (requested) {
    std::string_view trimmed = common::utf8::trim(*requested);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

std::vector<LoginImportCandidate> discover_login_import_candidates() {
  std::vector<LoginImportCandidate> out;
  for (const auto& source : kKeySources) {
    auto value = env_value(source.variable);
    if (!value) continue;
    out.push_back({"env:" + std::string(source.variable), std::string(source.provider), std::string(source.display_name),
                   std::string(source.auth_type), "env", std::string(source.variable), redacted_secret_hint(*value), true});
  }
  if (auto path = default_opencode_auth_path(); path && names_regular_file(*path))
    out.push_back({std::string(kOpenCodeCandidate), "opencode", "Existing OpenCode setup", "opencode_auth", "file",
                   path_text::lossy(*path), "Connected OpenCode providers", true});
  return out;
}

Status cleanup_duplicate_imported_profiles(db::Store& store, CredentialVault& vault, std::string_view keep_id,
                                           std::string_view provider, std::string_view auth_type, std::string_view source) {
  for (const auto& profile : profiles_of_source(store, provider, auth_type, source)) {
    if (profile.id == keep_id) continue;
    auto deleted = delete_login_profile_with_vault(store, vault, profile.id);
    if (!deleted && deleted.error().find("active run") == std::string::npos &&
        deleted.error().find("login profile not found") == std::string::npos)
      return deleted;
  }
  return {};
}

Result<db::LoginProfile> upsert_imported_managed_profile(db::Store& store, CredentialVault& vault, std::string_view provider,
                                                         std::string_view auth_type, std::string_view source,
                                                         std::string_view display_name, std::string_view secret,
                                                         std::optional<bool> make_default) {
  const auto matching = profiles_of_source(store, provider, auth_type, source);
  std::optional<std::string> chosen;
  for (const auto& profile : matching)
    if (profile.is_default) {
      chosen = profile.id;
      break;
    }
  if (!chosen && !matching.empty()) chosen = matching.front().id;
  if (chosen) TRY(cleanup_duplicate_imported_profiles(store, vault, *chosen, provider, auth_type, source));

  UpsertLoginProfileRequest request;
  request.id = chosen;
  request.provider = provider;
  request.display_name = display_name;
  request.auth_type = auth_type;
  request.secret = std::string(secret);
  request.config = common::Json{{"imported_from", source}};
  request.make_default = make_default.value_or(true);
  db::LoginProfile saved = TRY(upsert_login_profile_with_vault(store, vault, request));
  TRY(cleanup_duplicate_imported_profiles(store, vault, saved.id, provider, auth_type, source));
  return saved;
}

Result<db::LoginProfile> import_discovered_login_profile(const app::AppHandle& app,
                                                         const std::shared_ptr<db::Store>& store,
                                                         CredentialVault& vault,
                                                         const ImportLoginCandidateRequest& request) {
  const std::string& id = request.candidate_id;
  if (id == "cli:claude") return fail("Claude CLI login import is not supported. Add a managed Claude profile instead.");
  for (const auto& source : kKeySources) {
    if (id != "env:" + std::string(source.variable)) continue;
    auto value = env_value(source.variable);
    if (!value) return fail(std::string(source.variable) + " is not available");
    return upsert_imported_managed_profile(*store, vault, source.provider, source.auth_type, source.variable,
                                           display_name_or_default(request.display_name, source.display_name), *value,
                                           request.make_default);
  }
  if (id == kOpenCodeCandidate) {
    auto path = default_opencode_auth_path();
    if (!path || !names_regular_file(*path)) return fail("The detected OpenCode auth.json is no longer available.");
    const std::string text = TRY(read_text_file(*path));
    db::LoginProfile saved =
        TRY(upsert_imported_managed_profile(*store, vault, "opencode", "opencode_auth", "opencode_auth_json",
                                            display_name_or_default(request.display_name, "Existing OpenCode setup"), text,
                                            request.make_default));
    TRY(refresh_opencode_auth_cache(app, vault, saved));
    return enqueue_login_profile_readiness_check(app, store, saved.id, std::nullopt);
  }
  if (id == "env:ANTHROPIC_AUTH_TOKEN")
    return fail("ANTHROPIC_AUTH_TOKEN import is not supported. Add a Claude subscription or Anthropic API key profile "
                "instead.");
  if (id.starts_with("file:codex:"))
    return fail("Codex auth file import is not supported. Add or reconnect a managed Codex profile instead.");
  return fail("unknown login import candidate: " + id);
}

Status import_existing_runtime_login(std::string_view provider) {
  const std::string normalised = common::ascii_lower(common::utf8::trim(provider));
  const std::optional<common::Provider> named = common::parse_provider(normalised);
  if (named == common::Provider::codex)
    return fail("Importing the current Codex runtime login is not supported. Add or reconnect a managed Codex profile "
                "instead.");
  if (named == common::Provider::claude)
    return fail("Importing the current Claude CLI login is not supported. Add a managed Claude profile instead.");
  if (named == common::Provider::opencode)
    return fail("Import OpenCode through Find existing so Quillbay can copy auth.json into an isolated managed profile.");
  return fail("unsupported provider import: " + normalised);
}

}  // namespace login_profiles
