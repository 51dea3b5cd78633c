// Refreshing all three providers together, for the page's command and for the background thread
// that keeps the lists no older than about a day. Both tell the page about new lists with
// "runtime-model-catalog:changed", whose payload is the cache read without an OpenCode profile
// (so its opencodeAccessible is null; a page showing an accessible list keeps the one it read with
// get_runtime_model_catalogs).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "runtime_model_catalog/catalog_refresh.h"
#include "db/model_catalogs/catalog_snapshots.h"

namespace runtime_model_catalog {

inline constexpr std::string_view kCatalogChangedEvent = "runtime-model-catalog:changed";

struct RuntimeModelCatalogRefreshFailure {
  std::string provider;  // or "cache" when reading the cache afterwards failed
  std::string message;
  bool operator==(const RuntimeModelCatalogRefreshFailure&) const = default;
};
constexpr auto describe(json_read::Tag<RuntimeModelCatalogRefreshFailure>) {
  using json_fields::field;
  using R = RuntimeModelCatalogRefreshFailure;
  return json_fields::record<R>({.name = "RuntimeModelCatalogRefreshFailure", .module_path = "runtime_model_catalog"},
                                field<"provider">(&R::provider), field<"message">(&R::message));
}
struct RuntimeModelCatalogRefreshResult {
  RuntimeModelCatalogCache cache;
  std::vector<RuntimeModelCatalogRefreshFailure> failures;
};
constexpr auto describe(json_read::Tag<RuntimeModelCatalogRefreshResult>) {
  using json_fields::field;
  using R = RuntimeModelCatalogRefreshResult;
  return json_fields::record<R>({.name = "RuntimeModelCatalogRefreshResult", .module_path = "runtime_model_catalog"},
                                field<"cache">(&R::cache), field<"failures">(&R::failures));
}

// Refreshes codex, claude and opencode on three threads at once and reads the cache. Never fails:
// failures are listed in provider order ("Runtime model catalog worker panicked." for a worker
// that ended abnormally, "Could not start the {p} model catalog worker: {}" for one that could not
// start), then one for "cache" with the empty cache in place of the unreadable one. store is the
// application's, null when it has none open (each refresh and the cache read then fail with "Could
// not open the store: it is not open yet"). Without a source, listing_source_for(app, store).
RuntimeModelCatalogRefreshResult refresh_supported_catalogs_blocking(const app::AppHandle& app,
                                                                     const std::shared_ptr<db::Store>& store);
RuntimeModelCatalogRefreshResult refresh_supported_catalogs_blocking(const app::AppHandle& app,
                                                                     const std::shared_ptr<db::Store>& store,
                                                                     const ListingSource& source);

// Sends the cache to the page (a failure to send is ignored).
void emit_catalog_changed(const app::AppHandle& app, const RuntimeModelCatalogCache& cache);

// Hands the memory a refresh freed back to the system: parsing a catalogue of megabytes on three
// threads leaves many freed blocks in the allocator's per-thread pools, which would otherwise stay
// with the process. Called once the refresh's lists are dropped.
void release_freed_memory();

struct BackgroundRefreshOptions {
  std::chrono::milliseconds first_wait{20'000};
  std::chrono::milliseconds interval{21'600'000};
  ListingSource source;  // empty: listing_source_for(app, store)
};

// Starts the background thread: after first_wait, and then every interval, it reads the cache of
// store (null when the application has no open store) and, when it cannot or a list is missing or
// stale, refreshes all three providers, sends the event and
// logs "[RUNTIME_MODEL_CATALOG] event=background_refresh.partial_failure failures={n}" when some
// failed. Stopping the services stops it: the stop waits up to a second for a pass in progress and
// otherwise logs "[RUNTIME_MODEL_CATALOG] event=background_refresh.stop_waiting reason=pass_in_progress"
// and goes on, leaving the join to one of the application's owned threads; shutdown then ends the
// pass's listing programs with the other child process groups and waits for the thread with the
// other owned threads. A thread that cannot start is logged
// ("[RUNTIME_MODEL_CATALOG] event=background_refresh.start_failed error={}").
void start_background_refresh(const app::AppHandle& app, std::shared_ptr<db::Store> store,
                              BackgroundRefreshOptions options = {});

}  // namespace runtime_model_catalog
