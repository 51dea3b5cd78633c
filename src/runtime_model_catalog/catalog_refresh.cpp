/*
 * Gets a provider's model list by running a child process, reading its standard output and saving
 * the result. A refresh enters through refresh_provider_single_flight, which either waits on the
 * flight already registered for that provider or runs refresh_one on the calling thread.
 * refresh_one takes a command from a ListingSource, runs it under the deadline, passes the output
 * to snapshot_from_listing and saves as its last step. The table of flights is shared by the whole
 * process: its mutex guards membership, while each flight's own mutex guards the outcome. Secret
 * texts travel beside the command in ListingChild so that failure messages can be redacted.
 */
#include "runtime_model_catalog/catalog_refresh.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "common/os_error.h"
#include "common/provider.h"
#include "common/seconds_setting.h"
#include "common/text_forms.h"
#include "common/text_lines.h"
#include "common/utf8.h"
#include "db/login_profiles/login_profiles.h"
#include "log/logging.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profiles.h"
#include "login/output_redaction.h"
#include "process/cli_path.h"
#include "process/path_text.h"
#include "process/process_runner.h"
#include "runtime_env/adapter_invocations.h"
#include "runtime_env/codex_adapter_command.h"

namespace runtime_model_catalog {
namespace fs = std::filesystem;

namespace {

// Removed by apply_credentials before the profile's variables are set. Without this an
// OPENAI_API_KEY from the application's own environment would reach the adapter whenever the
// profile supplies no variable of that name.
constexpr const char* kCodexNames[] = {"CODEX_HOME", "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_ORG_ID",
                                       "OPENAI_PROJECT_ID"};
// Besides keys, this covers endpoints, model choices and the switches for cloud backends: an
// inherited CLAUDE_CODE_USE_BEDROCK could otherwise steer the listing to a backend the selected
// profile does not use.
constexpr const char* kClaudeNames[] = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_VERTEX_BASE_URL", "ANTHROPIC_FOUNDRY_BASE_URL", "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS", "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST", "CLAUDE_CODE_SKIP_BEDROCK_AUTH",
    "CLAUDE_CODE_SKIP_VERTEX_AUTH", "CLAUDE_CODE_SKIP_FOUNDRY_AUTH", "AWS_REGION", "AWS_PROFILE", "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT",
    "GOOGLE_CLOUD_LOCATION", "CLOUD_ML_REGION", "AZURE_OPENAI_ENDPOINT", "AZURE_AI_FOUNDRY_ENDPOINT",
    "AZURE_OPENAI_DEPLOYMENT", "AZURE_OPENAI_API_KEY", "AZURE_API_KEY", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET",
    "AZURE_TENANT_ID"};
// The OpenCode listing runs without a login profile, so nothing sets these again once they are
// removed.
constexpr const char* kOpenCodeKeyNames[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY",
                                             "GROQ_API_KEY", "DEEPSEEK_API_KEY", "GOOGLE_GENERATIVE_AI_API_KEY",
                                             "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"};

bool is_supported_provider(std::string_view provider) {
  for (auto p : kProviders)
    if (p == provider) return true;
  return false;
}

// Invalid bytes are decoded lossily instead of failing, so one bad byte in a log line does not
// cost the catalogue line next to it.
std::string lossy(const std::vector<unsigned char>& bytes) {
  return common::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The lines of the output, last first.
std::vector<std::string_view> lines_last_first(std::string_view text) {
  // The views point into text, which must outlive the returned vector.
  std::vector<std::string_view> lines = common::split_lines(text);
  return {lines.rbegin(), lines.rend()};
}

// A later model with the same canonical id takes the kept one's place when it is the default and
// the kept one is not, or when its ids agree and the kept one's do not.
bool replaces(const RuntimeModelCatalogRecord& later, const RuntimeModelCatalogRecord& kept) {
  if (later.is_default == true && kept.is_default != true) return true;
  // When neither test holds the earlier record stays, so of two equal entries the first one's
  // fields survive.
  return later.cli_model_id == later.canonical_model_id && kept.cli_model_id != kept.canonical_model_id;
}

constexpr std::string_view kNoStore = "Could not open the store: it is not open yet";

Result<ListingChild> codex_listing(const app::AppHandle& app, const std::shared_ptr<db::Store>& store) {
  // The adapter is resolved before the store is checked, so when both are missing the caller hears
  // about the adapter.
  const auto adapter = TRY(runtime_scripts::codex_adapter_command(app));
  ListingChild child;
  child.command = child_process::Command(adapter.program);
  child.command.args(adapter.args).arg("--list-models");
  if (!store) return fail(std::string(kNoStore));
  const auto credentials =
      TRY(selected_profile_credentials(app, *store, common::provider_name(common::Provider::codex)));
  apply_credentials(child.command, credentials);
  child.profile_id = credentials.profile_id;
  // Copied out because credentials ends with this function, while refresh_one needs the texts
  // after the child has run.
  child.secret_texts = credentials.secret_texts;
  return child;
}

// Follows the same order as codex_listing, but the program is node and the script is its first
// argument; "--list-models" must come after the script to reach the adapter and not node itself.
Result<ListingChild> claude_listing(const app::AppHandle& app, const std::shared_ptr<db::Store>& store) {
  const auto invocation = TRY(managed_runtime::claude_adapter_invocation(app));
  ListingChild child;
  child.command = child_process::Command(invocation.node_program);
  child.command.arg(path_text::lossy(invocation.adapter_script)).arg("--list-models");
  if (!store) return fail(std::string(kNoStore));
  const auto credentials =
      TRY(selected_profile_credentials(app, *store, common::provider_name(common::Provider::claude)));
  apply_credentials(child.command, credentials);
  child.profile_id = credentials.profile_id;
  child.secret_texts = credentials.secret_texts;
  return child;
}

// Needs no store and leaves profile_id and secret_texts empty, so the resulting snapshot names no
// profile.
Result<ListingChild> opencode_listing(const app::AppHandle& app) {
  const auto invocation = TRY(managed_runtime::opencode_adapter_invocation(app));
  ListingChild child;
  child.command = child_process::Command(invocation.node_program);
  child.command.arg(path_text::lossy(invocation.adapter_script))
      .args({"--opencode-bin", invocation.opencode_program.value_or(""), "--list-supported-models"});
  // An empty cache folder would make the path below relative, and the folders would then be
  // created under the process's working directory.
  if (app.dirs().cache_dir.empty()) return fail("Could not resolve app cache directory: no cache directory is known");
  const fs::path isolated = app.dirs().cache_dir / "runtime-model-catalog" / "opencode-supported";
  // Each pair is a subfolder and the variable that points at it: with a cache folder of /c,
  // XDG_CONFIG_HOME becomes /c/runtime-model-catalog/opencode-supported/config. This keeps the
  // user's own OpenCode configuration and data out of the listing.
  const std::pair<const char*, const char*> folders[] = {
      {"data", "XDG_DATA_HOME"}, {"config", "XDG_CONFIG_HOME"}, {"state", "XDG_STATE_HOME"}, {"cache", "XDG_CACHE_HOME"}};
  for (const auto& [name, variable] : folders) {
    std::error_code ec;
    // A folder left by an earlier refresh is not an error, so repeated refreshes reuse the same
    // four. The error_code form turns a failure into a returned message instead of an exception.
    fs::create_directories(isolated / name, ec);
    if (ec)
      return fail("Could not prepare isolated OpenCode catalog directory " + path_text::lossy(isolated / name) + ": " +
                  common::os_error_text(ec));
    child.command.env(variable, path_text::lossy(isolated / name));
  }
  for (const char* name : kOpenCodeKeyNames) child.command.env_remove(name);
  return child;
}

Result<RuntimeModelCatalogSnapshot> refresh_one(const app::AppHandle& app, const std::shared_ptr<db::Store>& store,
                                                std::string_view provider, const ListingSource& source) {
  // Must come before the source is called: the application's source treats every name that is
  // neither Codex nor Claude as OpenCode, so an unknown name would start the wrong adapter.
  if (!is_supported_provider(provider))
    return fail("Unsupported runtime model catalog provider: " + std::string(provider));
  ListingChild listing = TRY(source(app, provider));
  std::error_code ec;
  listing.command.current_dir(fs::temp_directory_path(ec));
  // Set after the source has built the command, so this PATH wins over one that came with the
  // credentials.
  listing.command.env("PATH", cli_path::build_tool_path());
  // With no standard input a child that tries to read gets end of file at once instead of waiting
  // for the deadline; its own process group keeps it apart from the application's.
  listing.command.stdin_mode(child_process::Stdio::null).new_process_group();

  const std::string p(provider);
  // Only the command is moved out; listing.secret_texts and listing.profile_id are still read
  // below.
  auto output = process_runner::command_output_with_timeout(std::move(listing.command), listing_timeout(),
                                                            p + " model catalog refresh");
  if (!output) return fail(login_profiles::redact_child_output(output.error().message(), listing.secret_texts));
  // A non-zero exit fails the refresh even when the output already holds a complete catalogue
  // line, since standard output is read only after success.
  if (!output->status.success()) {
    const std::string err(common::utf8::trim(lossy(output->stderr_bytes)));
    return fail(p + " model catalog refresh exited with " + output->status.to_string() +
                ". stderr=" + login_profiles::redact_child_output(err, listing.secret_texts));
  }
  // Codex and Claude listings fail earlier without a store; this check serves the OpenCode listing
  // and override sources, which can get this far with a null one.
  if (!store) return fail(std::string(kNoStore));
  // The clock value is only the fallback for a listing without a usable checkedAt; max turns a
  // clock set before 1970, say -5, into 0.
  auto snapshot = TRY(snapshot_from_listing(provider, lossy(output->stdout_bytes), listing.profile_id,
                                            std::max<int64_t>(0, app.clock().now_unix_millis())));
  // A failed save fails the whole refresh, so a returned snapshot is one that has been stored.
  TRY(save_snapshot(*store, supported_key(provider), snapshot));
  return snapshot;
}

// One running refresh: its outcome, published once, and the waiters' wake-up.
struct CatalogRefreshFlight {
  std::mutex mutex;
  std::condition_variable published;
  // Empty while the refresh runs and guarded by mutex. Waiters test this value and not the wake-up
  // itself, so a spurious or early notification does no harm.
  std::optional<Result<RuntimeModelCatalogSnapshot>> outcome;
};

// The refreshes running in the process, by provider (a named singleton).
class CatalogRefreshFlights {
 public:
  static CatalogRefreshFlights& instance() {
    static CatalogRefreshFlights flights;
    return flights;
  }
  // The running flight of the provider and false, or a new one that the caller runs and true.
  std::pair<std::shared_ptr<CatalogRefreshFlight>, bool> join_or_start(std::string_view provider) {
    std::lock_guard lock(mutex_);
    // try_emplace inserts a null pointer for a new provider; it is filled under the same lock, so
    // no other caller can pick up the null.
    auto [it, inserted] = flights_.try_emplace(std::string(provider));
    if (inserted) it->second = std::make_shared<CatalogRefreshFlight>();
    return {it->second, inserted};
  }
  // Drops only the table's reference. Waiters hold the flight through their own shared_ptr and can
  // still read the outcome, while the next caller starts a new refresh.
  void finish(std::string_view provider) {
    std::lock_guard lock(mutex_);
    flights_.erase(std::string(provider));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CatalogRefreshFlight>, std::less<>> flights_;
};

// Publishes the outcome and ends the flight on every way out of the running thread, an exception
// included, so that no waiter can hang.
class FlightPublisher {
 public:
  FlightPublisher(std::shared_ptr<CatalogRefreshFlight> flight, std::string provider)
      : flight_(std::move(flight)), provider_(std::move(provider)) {}
  // done_ is still false when the scope is left without publish, for instance by an exception not
  // derived from std::exception. Waiters then receive this failure while the exception carries on
  // to the running caller.
  ~FlightPublisher() {
    if (!done_) publish(fail("Runtime model catalog worker panicked."));
  }
  // The order matters: the outcome is set before the flight leaves the table, so a caller that
  // joins in between finds it and returns at once. Erasing first would let a second refresh start
  // while this one's waiters still had no result. The flight's lock is released before finish
  // takes the table's, so the two are not held together.
  void publish(Result<RuntimeModelCatalogSnapshot> outcome) {
    {
      std::lock_guard lock(flight_->mutex);
      flight_->outcome = std::move(outcome);
    }
    flight_->published.notify_all();
    CatalogRefreshFlights::instance().finish(provider_);
    done_ = true;
  }

 private:
  std::shared_ptr<CatalogRefreshFlight> flight_;
  std::string provider_;
  bool done_ = false;
};

}  // namespace

std::chrono::seconds listing_timeout() {
  return common::seconds_setting_or(kListingSecondsVariable, kListingTimeout, [](const std::string& why) {
    logging::backend_log("[RUNTIME_MODEL_CATALOG] event=timeout_setting_ignored " + why);
  });
}

Result<login_profiles::MaterializedRuntimeCredentials> selected_profile_credentials(const app::AppHandle& app,
                                                                                    db::Store& store,
                                                                                    std::string_view provider) {
  const auto profiles = TRY(store.read([](db::ReadTx& tx) { return db::login_profiles::list_login_profiles(tx); }));
  const auto picked = login_profiles::select_login_profile_for_provider(profiles, provider, std::nullopt);
  const std::string p(provider);
  if (!picked) return fail("No managed " + p + " login profile is available.");
  // Checked before the vault is created, so a profile in another state never gets as far as
  // resolving credentials.
  if (picked->status != "ready") return fail("The selected " + p + " login profile is not ready for model catalog refresh.");
  if (app.dirs().cache_dir.empty()) return fail("Could not resolve app cache directory: no cache directory is known");
  login_profiles::KeyringCredentialVault vault;
  return login_profiles::resolve_runtime_credentials(store, vault, picked->id, app.dirs().cache_dir);
}

// Removal must come first: a name may be both in the list and in the credentials, and the opposite
// order would delete the profile's own key. A provider that does not parse has nothing removed,
// but its variables are still set.
void apply_credentials(child_process::Command& command, const login_profiles::MaterializedRuntimeCredentials& credentials) {
  const std::optional<common::Provider> provider = common::parse_provider(credentials.provider);
  if (provider == common::Provider::codex)
    for (const char* name : kCodexNames) command.env_remove(name);
  if (provider == common::Provider::claude)
    for (const char* name : kClaudeNames) command.env_remove(name);
  for (const auto& [name, value] : credentials.env) command.env(name, value);
}

ListingSource application_listing_source(std::shared_ptr<db::Store> store) {
  // The closure owns a share of the store, so the store lives at least as long as the source does.
  return [store = std::move(store)](const app::AppHandle& app, std::string_view provider) -> Result<ListingChild> {
    const std::optional<common::Provider> parsed = common::parse_provider(provider);
    if (parsed == common::Provider::codex) return codex_listing(app, store);
    if (parsed == common::Provider::claude) return claude_listing(app, store);
    // The fallback for every other name; refresh_one has already refused unsupported ones.
    return opencode_listing(app);
  };
}

ListingSource listing_source_for(const app::AppHandle& app, std::shared_ptr<db::Store> store) {
  // An override registered with an empty function is passed over, since calling an empty
  // std::function would throw.
  if (auto override_source = app.try_state<CatalogListingOverride>(); override_source && override_source->source)
    return override_source->source;
  return application_listing_source(std::move(store));
}

Result<RuntimeModelCatalogSnapshot> snapshot_from_listing(std::string_view provider, std::string_view stdout_text,
                                                          const std::optional<std::string>& profile_id,
                                                          int64_t now_millis) {
  const std::string p(provider);
  std::optional<common::Json> event;
  // Scanning from the end lets the newest catalogue line win and skips trailing noise: for the
  // lines "starting", a matching event and "done", "done" fails to parse and the event is taken
  // next.
  for (std::string_view line : lines_last_first(stdout_text)) {
    auto parsed = common::parse_json(common::utf8::trim(line));
    if (!parsed || !parsed->is_object()) continue;
    auto type = parsed->find("type");
    auto from = parsed->find("provider");
    // Both keys must exist and be strings before the comparison below, which dereferences the
    // iterators and reads the provider as a string reference.
    if (type == parsed->end() || from == parsed->end() || !type->is_string() || !from->is_string()) continue;
    if (*type == "model_catalog" && from->get_ref<const std::string&>() == provider) {
      // Moved out because parsed ends with this pass of the loop; type and from point into the
      // moved value and are not used again.
      event = std::move(*parsed);
      break;
    }
  }
  if (!event) return fail(p + " model catalog refresh returned no catalog event.");

  RuntimeModelCatalogSnapshot snapshot;
  snapshot.provider = p;
  snapshot.scope = "supported";
  snapshot.profile_id = profile_id;
  auto checked = event->find("checkedAt");
  // A missing key is turned into a failed Result so that the next line handles missing and
  // unreadable values alike; the text "absent" goes nowhere.
  auto checked_at = checked == event->end() ? Result<int64_t>(fail("absent")) : json_read::read<int64_t>(*checked);
  snapshot.checked_at = checked_at ? *checked_at : now_millis;
  auto version = event->find("sourceVersion");
  // The second key is tried only when the first is absent, not when it has the wrong type:
  // sourceVersion 5 beside cli_version "1.2" leaves source_version unset.
  if (version == event->end()) version = event->find("cli_version");
  if (version != event->end() && version->is_string()) snapshot.source_version = version->get<std::string>();

  std::vector<RuntimeModelCatalogRecord> models;
  // A missing "models" key is no decoding error; it leaves the list empty and ends in the "no
  // usable models" failure below.
  if (auto listed = event->find("models"); listed != event->end()) {
    auto read = json_read::read<std::vector<RuntimeModelCatalogRecord>>(*listed);
    if (!read) return fail("Could not decode " + p + " model catalog: " + read.error());
    models = std::move(*read);
  }
  for (auto& model : models) {
    // Filtering comes before the duplicate check, so a hidden or foreign record cannot displace a
    // usable one with the same canonical id.
    if (model.provider != provider || model.hidden || common::is_blank(model.canonical_model_id) ||
        common::is_blank(model.cli_model_id))
      continue;
    auto kept = std::find_if(snapshot.models.begin(), snapshot.models.end(), [&](const RuntimeModelCatalogRecord& m) {
      return m.canonical_model_id == model.canonical_model_id;
    });
    // A replacement takes the kept record's position: the ids a, b, a, with the second a the only
    // default, give that second a followed by b.
    if (kept == snapshot.models.end())
      snapshot.models.push_back(std::move(model));
    else if (replaces(model, *kept))
      *kept = std::move(model);
  }
  // Failing here keeps refresh_one from saving an empty list over the stored one.
  if (snapshot.models.empty()) return fail(p + " model catalog refresh returned no usable models.");
  return snapshot;
}

Result<RuntimeModelCatalogSnapshot> refresh_provider_single_flight(const app::AppHandle& app,
                                                                   const std::shared_ptr<db::Store>& store,
                                                                   std::string_view provider) {
  return refresh_provider_single_flight(app, store, provider, listing_source_for(app, store));
}

Result<RuntimeModelCatalogSnapshot> refresh_provider_single_flight(const app::AppHandle& app,
                                                                   const std::shared_ptr<db::Store>& store,
                                                                   std::string_view provider,
                                                                   const ListingSource& source) {
  // A caller that joins gets the result of the first caller's store and source; its own are not
  // used.
  auto [flight, runs_here] = CatalogRefreshFlights::instance().join_or_start(provider);
  if (!runs_here) {
    std::unique_lock lock(flight->mutex);
    // The predicate is tested before sleeping, so an outcome published between joining and taking
    // the lock is not missed.
    flight->published.wait(lock, [&] { return flight->outcome.has_value(); });
    return *flight->outcome;
  }
  // Created before the refresh starts, so every exit from here on releases the waiters.
  FlightPublisher publisher(flight, std::string(provider));
  Result<RuntimeModelCatalogSnapshot> outcome = fail("Runtime model catalog worker panicked.");
  try {
    outcome = refresh_one(app, store, provider, source);
  } catch (const std::exception& e) {
    // Standard exceptions become an ordinary failure that the running caller and the waiters both
    // receive.
    outcome = fail(std::string(provider) + " model catalog refresh failed: " + e.what());
  }
  publisher.publish(outcome);
  return outcome;
}

}  // namespace runtime_model_catalog
