// The store's model-catalogue family: one snapshot per provider of what its managed runtime
// supports, and one per OpenCode profile of what that profile can reach, each a compact JSON
// document under its own key of the store's key-value table. Every read goes to the store; a snapshot is replaced by one
// key-value write, so a reader sees the whole old document or the whole new one.
//
// A supported snapshot is fresh while checkedAt >= 1 and it is at most 86,399,999 ms old (a time in
// the future is fresh); accessible snapshots are never tested for freshness.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/store.h"
#include "db/model_catalogs/catalog_record.h"

namespace runtime_model_catalog {

inline constexpr std::string_view kKeyPrefix = "runtime_model_catalog:v1";
inline constexpr std::array<std::string_view, 3> kProviders = {"codex", "claude", "opencode"};
inline constexpr int64_t kFreshForMillis = 86'400'000;

// "{prefix}:supported:{provider}" and "{prefix}:accessible:opencode:{profile id}", exactly as given.
std::string supported_key(std::string_view provider);
std::string accessible_key(std::string_view profile_id);

// One stored list. JSON: provider, scope, profileId, sourceVersion, checkedAt, models (all written,
// null for none). Read from an object of those keys or an array of the six values.
struct RuntimeModelCatalogSnapshot {
  std::string provider;
  std::string scope;  // "supported" or "accessible"
  std::optional<std::string> profile_id;
  std::optional<std::string> source_version;
  int64_t checked_at = 0;
  std::vector<RuntimeModelCatalogRecord> models;

  bool operator==(const RuntimeModelCatalogSnapshot&) const = default;
};
constexpr auto describe(json_read::Tag<RuntimeModelCatalogSnapshot>) {
  using json_fields::field;
  using R = RuntimeModelCatalogSnapshot;
  return json_fields::record<R>(
      {.name = "RuntimeModelCatalogSnapshot", .module_path = "runtime_model_catalog", .missing_last = true},
      field<"provider">(&R::provider), field<"scope">(&R::scope), field<"profile_id">(&R::profile_id),
      field<"source_version">(&R::source_version), field<"checked_at">(&R::checked_at), field<"models">(&R::models));
}

// What the page reads: every stored supported snapshot (codex, claude, opencode order), the asked
// OpenCode profile's accessible snapshot or null, and the providers whose list is missing or stale.
struct RuntimeModelCatalogCache {
  std::vector<RuntimeModelCatalogSnapshot> supported;
  std::optional<RuntimeModelCatalogSnapshot> opencode_accessible;
  std::vector<std::string> stale_providers;

  bool operator==(const RuntimeModelCatalogCache&) const = default;
};
constexpr auto describe(json_read::Tag<RuntimeModelCatalogCache>) {
  using json_fields::field;
  using R = RuntimeModelCatalogCache;
  return json_fields::record<R>(
      {.name = "RuntimeModelCatalogCache", .module_path = "runtime_model_catalog"}, field<"supported">(&R::supported),
      field<"opencode_accessible">(&R::opencode_accessible), field<"stale_providers">(&R::stale_providers));
}
// No list, nothing accessible, every provider stale.
RuntimeModelCatalogCache empty_cache();

bool is_fresh(const RuntimeModelCatalogSnapshot& snapshot, int64_t now_millis);

// The snapshot under key; none when nothing is stored; "Could not decode cached runtime model
// catalog: {reader}" when the text does not fit, the reader's text placing the fault at its line and
// column (json_read::read_text); the store's text.
Result<std::optional<RuntimeModelCatalogSnapshot>> load_snapshot(db::Store& store, std::string_view key);

// Stores the snapshot under key in one write. A supported snapshot without models is refused with
// "Refusing to replace the {provider} model catalog with an empty snapshot." and the stored one
// stays.
Status save_snapshot(db::Store& store, std::string_view key, const RuntimeModelCatalogSnapshot& snapshot);

// The page's view, with the clock of the store; the first failing read fails the whole view.
Result<RuntimeModelCatalogCache> cached_catalogs(db::Store& store, const std::optional<std::string>& opencode_profile_id);

// Whether the provider's fresh supported list holds the model (by cliModelId or canonicalModelId,
// byte for byte); none when there is no fresh list, so that a launch is refused only on false.
Result<std::optional<bool>> cached_provider_supports_model(db::Store& store, std::string_view provider,
                                                           std::string_view model_id);

}  // namespace runtime_model_catalog
