#include "login/opencode_check.h"

#include <filesystem>
#include <set>

#include "common/json_members.h"
#include "common/provider.h"
#include "common/utf8.h"
#include "db/model_catalogs/catalog_snapshots.h"
#include "login/login_profile_model.h"
#include "login/login_profiles.h"
#include "login/profile_files.h"
#include "login/runtime_homes.h"
#include "process/cli_path.h"
#include "process/path_text.h"

namespace login_profiles {
namespace fs = std::filesystem;
using common::Json;

namespace {

using common::string_member;

constexpr std::string_view kCatalogKey = "opencode_model_catalog";
constexpr std::string_view kCatalogCheckedAtKey = "opencode_model_catalog_checked_at";
constexpr std::string_view kCapabilitiesKey = "opencode_provider_capabilities";
constexpr std::string_view kAllRejected = "All connected OpenCode provider credentials were rejected. Reconnect this profile.";
constexpr std::string_view kNoBalance = "OpenCode provider credentials are valid, but no currently visible model has usable balance.";

std::optional<std::string> optional_string(const Json& object, const char* key) {
  const std::string* value = string_member(object, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}
std::optional<bool> optional_bool(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
}
std::optional<uint64_t> optional_count(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t value = it->get<int64_t>();
  return value < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(value));
}
std::vector<std::string> string_elements(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& element : *it)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}
std::string trimmed_member(const Json& object, const char* key) {
  const std::string* value = string_member(object, key);
  return value ? std::string(common::utf8::trim(*value)) : std::string();
}

std::string joined_with_commas(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

CheckVerdict connected(uint64_t usable, uint64_t providers) {
  return ProviderReadiness{"OpenCode account connected with " + std::to_string(usable) + " usable models across " +
                               std::to_string(providers) + " providers.",
                           std::nullopt};
}

Status write_profile(db::Store& store, db::LoginProfile profile) {
  profile.updated_at = unix_timestamp();
  TRY(store.write([&](db::Tx& tx) {
    return db::login_profiles::write_login_profile_metadata(tx, profile, std::nullopt, /*clear_other_defaults=*/true);
  }));
  return {};
}

// Keeps the catalogue in the profile and saves it as the profile's accessible snapshot.
Status store_catalog(db::Store& store, const std::string& profile_id, const Json& models) {
  db::LoginProfile profile = TRY(load_login_profile(store, profile_id));
  if (!common::is_provider(profile.provider, common::Provider::opencode))
    return fail("Login profile " + profile_id + " is for " + profile.provider + ", not opencode");
  if (!profile.config.is_object()) profile.config = Json::object();
  profile.config[std::string(kCatalogKey)] = models;
  profile.config[std::string(kCatalogCheckedAtKey)] = unix_timestamp();
  TRY(write_profile(store, profile));

  runtime_model_catalog::RuntimeModelCatalogSnapshot snapshot;
  snapshot.provider = common::provider_name(common::Provider::opencode);
  snapshot.scope = "accessible";
  snapshot.profile_id = profile_id;
  snapshot.checked_at = std::max<int64_t>(0, store.clock().now_unix_millis());
  for (const auto& model : models) {
    auto record = opencode_model_record(model, snapshot.checked_at);
    if (!record) continue;
    if (!snapshot.source_version && record->source_version) snapshot.source_version = record->source_version;
    snapshot.models.push_back(std::move(*record));
  }
  (void)runtime_model_catalog::save_snapshot(store, runtime_model_catalog::accessible_key(profile_id), snapshot);
  return {};
}

Status store_capabilities(db::Store& store, const std::string& profile_id, const Json& capabilities) {
  db::LoginProfile profile = TRY(load_login_profile(store, profile_id));
  if (!common::is_provider(profile.provider, common::Provider::opencode)) return {};
  merge_opencode_provider_capabilities(profile.config, capabilities);
  return write_profile(store, std::move(profile));
}

}  // namespace

std::optional<runtime_model_catalog::RuntimeModelCatalogRecord> opencode_model_record(const Json& model,
                                                                                     int64_t checked_at_millis) {
  if (!model.is_object()) return std::nullopt;
  const std::string id = trimmed_member(model, "id");
  const std::string model_id = trimmed_member(model, "modelId");
  const std::string provider_id = trimmed_member(model, "providerId");
  if (id.empty() || model_id.empty() || provider_id.empty()) return std::nullopt;
  runtime_model_catalog::RuntimeModelCatalogRecord r;
  r.provider = common::provider_name(common::Provider::opencode);
  r.canonical_model_id = optional_string(model, "canonicalModelId").value_or(id);
  const std::string* cli = string_member(model, "cliModelId");
  r.cli_model_id = cli ? std::string(common::utf8::trim(*cli)) : id;
  r.name = optional_string(model, "name").value_or(model_id);
  r.description = optional_string(model, "description").value_or("");
  r.supported_reasoning_efforts = string_elements(model, "variants");
  r.input_modalities = string_elements(model, "inputModalities");
  r.output_modalities = string_elements(model, "outputModalities");
  r.status = optional_string(model, "status");
  r.source_version = optional_string(model, "sourceVersion");
  r.provider_name = optional_string(model, "providerName");
  r.release_date = optional_string(model, "releaseDate");
  r.is_free = optional_bool(model, "isFree");
  r.reasoning = optional_bool(model, "reasoning");
  r.attachment = optional_bool(model, "attachment");
  r.tool_call = optional_bool(model, "toolCall");
  r.context_window = optional_count(model, "contextWindow");
  r.max_output_tokens = optional_count(model, "maxOutputTokens");
  r.upstream_provider_id = provider_id;
  r.checked_at = checked_at_millis;
  return r;
}

void merge_opencode_provider_capabilities(Json& config, const Json& capabilities) {
  if (!capabilities.is_array()) return;
  if (!config.is_object()) config = Json::object();
  Json& records = config[std::string(kCapabilitiesKey)];
  if (!records.is_object()) records = Json::object();
  for (const auto& report : capabilities) {
    const std::string id = trimmed_member(report, "providerId");
    if (id.empty()) continue;
    Json& record = records[id];
    if (!record.is_object()) record = Json::object();
    if (!record.contains("authStatus") && record.contains("credentials")) record["authStatus"] = record["credentials"];
    if (const std::string* credentials = string_member(report, "credentials"); credentials && *credentials != "unknown")
      record["authStatus"] = *credentials;
    if (const std::string* priced = string_member(report, "pricedModelAccess"); priced && *priced != "unknown")
      record["pricedModelAccess"] = *priced;
    record.erase("credentials");
    for (const char* key : {"providerName", "checkedAt", "method", "probeModel", "modelCount", "freeModelCount"})
      if (auto it = report.find(key); it != report.end()) record[key] = *it;
  }
}

std::optional<CheckVerdict> merged_opencode_profile_readiness(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  auto catalog = config.find(std::string(kCatalogKey));
  if (catalog == config.end() || !catalog->is_array()) return std::nullopt;
  static const Json kNoRecords = Json::object();
  auto found = config.find(std::string(kCapabilitiesKey));
  const Json& records = found != config.end() && found->is_object() ? *found : kNoRecords;

  std::set<std::string> providers;
  uint64_t usable = 0;
  for (const auto& model : *catalog) {
    const std::string* provider = string_member(model, "providerId");
    if (!provider) continue;
    providers.insert(*provider);
    auto record = records.find(*provider);
    if (record != records.end()) {
      const std::string* auth = string_member(*record, "authStatus");
      const std::string* priced = string_member(*record, "pricedModelAccess");
      if (auth && *auth == "invalid") continue;
      if (priced && *priced == "unavailable" && optional_bool(model, "isFree") != true) continue;
    }
    ++usable;
  }
  if (providers.empty()) return std::nullopt;
  if (usable > 0) return connected(usable, providers.size());
  bool all_invalid = !records.empty();
  for (const auto& provider : providers) {
    auto record = records.find(provider);
    const std::string* auth = record != records.end() ? string_member(*record, "authStatus") : nullptr;
    all_invalid = all_invalid && auth && *auth == "invalid";
  }
  if (all_invalid) return std::unexpected(LiveCheckFailure{std::string(kAllRejected), "auth_missing"});
  return std::unexpected(LiveCheckFailure{std::string(kNoBalance), "usage_limited"});
}

CheckVerdict opencode_readiness_verdict(const Json& event) {
  auto providers = event.find("connected_providers");
  const uint64_t n = providers != event.end() && providers->is_array() ? providers->size() : 0;
  if (n == 0)
    return std::unexpected(LiveCheckFailure::uncoded("OpenCode is running, but this profile has no connected model providers."));
  const uint64_t models = optional_count(event, "model_count").value_or(0);
  const uint64_t usable = optional_count(event, "usable_model_count").value_or(models);
  const uint64_t invalid = optional_count(event, "invalid_provider_count").value_or(0);
  if (usable > 0) return connected(usable, n);
  if (invalid == n) return std::unexpected(LiveCheckFailure{std::string(kAllRejected), "auth_missing"});
  return std::unexpected(LiveCheckFailure{std::string(kNoBalance), "usage_limited"});
}

CheckVerdict run_opencode_readiness_check(const app::AppHandle& app, db::Store& store, const db::LoginProfile& profile,
                                          const MaterializedRuntimeCredentials& credentials,
                                          const std::optional<std::vector<std::string>>& providers) {
  auto argv = account_check_program_for(app)(app, common::provider_name(common::Provider::opencode));
  if (!argv) return std::unexpected(LiveCheckFailure::uncoded(argv.error()));
  child_process::Command command(argv->front());
  command.args(std::vector<std::string>(argv->begin() + 1, argv->end())).arg("--readiness-check");
  const bool narrowed = providers && !providers->empty();
  if (narrowed) command.args({"--providers", joined_with_commas(*providers)});
  std::error_code ec;
  command.current_dir(fs::temp_directory_path(ec)).env("PATH", cli_path::build_tool_path());
  for (const auto& [name, value] : credentials.env) command.env(name, value);

  auto output = run_check_child(std::move(command), kOpenCodeCheckTimeout, credentials.secret_texts);
  if (!output) return std::unexpected(LiveCheckFailure::uncoded(output.error()));
  if (output->status.success()) {
    size_t start = 0;
    const std::string_view out = output->stdout_text;
    while (start <= out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string_view::npos) end = out.size();
      std::string_view line = out.substr(start, end - start);
      start = end + 1;
      auto event = common::parse_json(common::utf8::trim(line));
      if (!event || !event->is_object()) continue;
      const std::string* type = string_member(*event, "type");
      if (!type) continue;
      if (*type == "model_catalog") {
        auto models = event->find("models");
        if (models == event->end()) continue;
        if (!models->is_array())
          return std::unexpected(LiveCheckFailure::uncoded("OpenCode model catalog must contain an array."));
        if (auto kept = store_catalog(store, profile.id, *models); !kept)
          return std::unexpected(LiveCheckFailure::uncoded(kept.error()));
      } else if (*type == "provider_capabilities") {
        auto capabilities = event->find("capabilities");
        if (capabilities == event->end()) continue;
        if (auto kept = store_capabilities(store, profile.id, *capabilities); !kept)
          return std::unexpected(LiveCheckFailure::uncoded(kept.error()));
      } else if (*type == "readiness") {
        if (narrowed) {
          auto current = load_login_profile(store, profile.id);
          if (!current) return std::unexpected(LiveCheckFailure::uncoded(current.error()));
          if (auto merged = merged_opencode_profile_readiness(current->config)) return *merged;
        }
        return opencode_readiness_verdict(*event);
      }
    }
  }
  if (common::utf8::trim(output->stdout_text).empty() && common::utf8::trim(output->stderr_text).empty())
    return std::unexpected(
        LiveCheckFailure::uncoded("OpenCode account check exited with " + output->status.to_string() + "."));
  return std::unexpected(live_check_failure_with_log("opencode account check (profile " + profile.id + ")", app,
                                                     output->stdout_text, output->stderr_text));
}

Status refresh_opencode_auth_cache(const app::AppHandle& app, CredentialVault& vault, const db::LoginProfile& profile) {
  const auto& opencode = common::provider_facts(common::Provider::opencode);
  if (profile.provider != opencode.name || profile.auth_type != opencode.account_auth_type) return {};
  if (app.dirs().cache_dir.empty()) return fail("Could not resolve app cache dir: no cache directory is known");
  const std::string secret = TRY(vault.get_secret(secret_account_id(profile.id)));
  auto parsed = common::parse_json(secret);
  if (!parsed) return fail("OpenCode auth must be valid auth.json content: " + parse_error_without_input(parsed.error()));
  if (!parsed->is_object()) return fail("OpenCode auth.json must contain a JSON object.");
  TRY(check_home_profile_id(profile.id));
  const fs::path folder = opencode_profile_root(app.dirs().cache_dir, profile.id) / "data" / "opencode";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("failed to create OpenCode auth directory: " + ec.message());
  return write_restricted_file(folder / "auth.json", secret);
}

}  // namespace login_profiles
