/*
 * Keeps model catalogues as JSON text in the key-value table and judges their age. Saving encodes
 * a snapshot and writes it under its key; load_snapshot reverses that and is the shared path for
 * the page's view and the model check. Both of these apply is_fresh to supported lists using the
 * store's clock.
 */
#include "db/model_catalogs/catalog_snapshots.h"

#include <limits>

#include "common/json_text.h"
#include "db/settings/settings.h"

namespace runtime_model_catalog {

namespace {

// The subtraction overflows only when the signs differ, so the sign of then tells the direction: a
// negative then gives the maximum, otherwise the minimum.
int64_t saturating_age(int64_t now, int64_t then) {
  int64_t age;
  if (!__builtin_sub_overflow(now, then, &age)) return age;
  return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

std::string supported_key(std::string_view provider) {
  return std::string(kKeyPrefix) + ":supported:" + std::string(provider);
}
std::string accessible_key(std::string_view profile_id) {
  return std::string(kKeyPrefix) + ":accessible:opencode:" + std::string(profile_id);
}

RuntimeModelCatalogCache empty_cache() {
  RuntimeModelCatalogCache cache;
  for (auto provider : kProviders) cache.stale_providers.emplace_back(provider);
  return cache;
}

bool is_fresh(const RuntimeModelCatalogSnapshot& snapshot, int64_t now_millis) {
  // The first test makes a snapshot with the default checked_at of 0 stale. With checked_at 1,000,
  // the list is fresh at 86,400,999 and stale at 86,401,000.
  return snapshot.checked_at >= 1 && saturating_age(std::max<int64_t>(now_millis, 0), snapshot.checked_at) < kFreshForMillis;
}

Result<std::optional<RuntimeModelCatalogSnapshot>> load_snapshot(db::Store& store, std::string_view key) {
  const auto text = TRY(store.read([&](db::ReadTx& tx) { return db::settings::local_app_kv_get(tx, key); }));
  // Nothing stored is a normal empty result, kept apart from text that cannot be decoded.
  if (!text) return std::optional<RuntimeModelCatalogSnapshot>();
  auto snapshot = json_read::read_text<RuntimeModelCatalogSnapshot>(*text);
  if (!snapshot) return fail("Could not decode cached runtime model catalog: " + snapshot.error());
  return std::optional<RuntimeModelCatalogSnapshot>(std::move(*snapshot));
}

Status save_snapshot(db::Store& store, std::string_view key, const RuntimeModelCatalogSnapshot& snapshot) {
  // An empty accessible list passes, since a profile may reach no models.
  if (snapshot.scope == "supported" && snapshot.models.empty())
    return fail("Refusing to replace the " + snapshot.provider + " model catalog with an empty snapshot.");
  const std::string text = common::to_compact(to_json(snapshot));
  return store.write([&](db::Tx& tx) { return db::settings::local_app_kv_set(tx, key, text); });
}

Result<RuntimeModelCatalogCache> cached_catalogs(db::Store& store, const std::optional<std::string>& opencode_profile_id) {
  // Read once, so the providers are judged against the same moment.
  const int64_t now = store.clock().now_unix_millis();
  RuntimeModelCatalogCache cache;
  for (auto provider : kProviders) {
    auto snapshot = TRY(load_snapshot(store, supported_key(provider)));
    // A stale snapshot is named here and still returned below; a missing one is only named. The
    // test must precede the move.
    if (!snapshot || !is_fresh(*snapshot, now)) cache.stale_providers.emplace_back(provider);
    if (snapshot) cache.supported.push_back(std::move(*snapshot));
  }
  // Each load is a separate store read, so the view is not one transaction.
  if (opencode_profile_id) cache.opencode_accessible = TRY(load_snapshot(store, accessible_key(*opencode_profile_id)));
  return cache;
}

Result<std::optional<bool>> cached_provider_supports_model(db::Store& store, std::string_view provider,
                                                           std::string_view model_id) {
  const auto snapshot = TRY(load_snapshot(store, supported_key(provider)));
  if (!snapshot || !is_fresh(*snapshot, store.clock().now_unix_millis())) return std::optional<bool>();
  for (const auto& model : snapshot->models)
    if (model.cli_model_id == model_id || model.canonical_model_id == model_id) return std::optional<bool>(true);
  return std::optional<bool>(false);
}

}  // namespace runtime_model_catalog
