#include "runtime_model_catalog/background_refresh.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/owned_threads.h"
#include "log/logging.h"

namespace runtime_model_catalog {

namespace {

// Wakes the background thread early when the application stops, and tells the stop when the
// thread has ended.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool ended = false;
  std::thread::id thread_id;

  // Waits for the duration; false when the application stopped meanwhile.
  bool wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, duration, [&] { return stopped; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    changed.notify_all();
  }
  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
  // True once the thread has ended, waiting up to bound (never on the thread itself).
  bool wait_ended(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    if (thread_id == std::this_thread::get_id()) return ended;
    return changed.wait_for(lock, bound, [&] { return ended; });
  }
};

// How long stopping the services waits for a pass in progress. A pass runs the providers' listing
// programs, which can take many seconds on a busy machine; those end with the application's other
// child process groups, after the services have stopped, and the pass is then waited for with the
// other background threads.
constexpr std::chrono::milliseconds kStopWait{1000};

void background_pass(const app::AppHandle& app, const ListingSource& source) {
  auto store = app.try_state<db::Store>();
  if (store) {
    auto cache = cached_catalogs(*store, std::nullopt);
    if (cache && cache->stale_providers.empty()) return;
  }
  const auto result = refresh_supported_catalogs_blocking(app, source);
  emit_catalog_changed(app, result.change);
  if (!result.failures.empty())
    logging::backend_log("[RUNTIME_MODEL_CATALOG] event=background_refresh.partial_failure failures=" +
                         std::to_string(result.failures.size()));
}

}  // namespace

RuntimeModelCatalogRefreshResult refresh_supported_catalogs_blocking(const app::AppHandle& app) {
  return refresh_supported_catalogs_blocking(app, listing_source_for(app));
}

RuntimeModelCatalogRefreshResult refresh_supported_catalogs_blocking(const app::AppHandle& app,
                                                                     const ListingSource& source) {
  struct Worker {
    std::string_view provider;
    std::optional<Result<RuntimeModelCatalogSnapshot>> outcome;
    std::thread thread;
  };
  auto store = app.try_state<db::Store>();
  RuntimeModelCatalogCache before = empty_cache();
  if (store)
    if (auto read = cached_catalogs(*store, std::nullopt)) before = std::move(*read);

  std::vector<Worker> workers(kProviders.size());
  for (size_t i = 0; i < kProviders.size(); ++i) {
    Worker& worker = workers[i];
    worker.provider = kProviders[i];
    try {
      worker.thread = std::thread([&worker, app, &source] {
        try {
          worker.outcome = refresh_provider_single_flight(app, worker.provider, source);
        } catch (...) {
          worker.outcome.reset();  // reported as a worker that ended abnormally
        }
      });
    } catch (const std::exception& e) {
      worker.outcome = fail("Could not start the " + std::string(worker.provider) + " model catalog worker: " + e.what());
    }
  }
  RuntimeModelCatalogRefreshResult result;
  for (auto& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
    if (!worker.outcome)
      result.failures.push_back({std::string(worker.provider), "Runtime model catalog worker panicked."});
    else if (!*worker.outcome)
      result.failures.push_back({std::string(worker.provider), worker.outcome->error()});
  }
  auto cache = store ? cached_catalogs(*store, std::nullopt)
                     : Result<RuntimeModelCatalogCache>(fail("Could not open the store: it is not open yet"));
  if (cache) {
    result.cache = std::move(*cache);
  } else {
    result.failures.push_back({"cache", cache.error()});
    result.cache = empty_cache();
  }
  result.change = catalog_change(before, result.cache);
  return result;
}

RuntimeModelCatalogChange catalog_change(const RuntimeModelCatalogCache& before, const RuntimeModelCatalogCache& after) {
  // Equal but for when they were checked.
  auto same_model = [](const RuntimeModelCatalogRecord& a, const RuntimeModelCatalogRecord& b) {
    RuntimeModelCatalogRecord undated = b;
    undated.checked_at = a.checked_at;
    return a == undated;
  };
  RuntimeModelCatalogChange change;
  change.stale_providers = after.stale_providers;
  for (const RuntimeModelCatalogSnapshot& now : after.supported) {
    auto old_it = std::find_if(before.supported.begin(), before.supported.end(),
                               [&](const RuntimeModelCatalogSnapshot& s) { return s.provider == now.provider; });
    static const RuntimeModelCatalogSnapshot kNone;
    const RuntimeModelCatalogSnapshot& old = old_it == before.supported.end() ? kNone : *old_it;
    std::unordered_map<std::string_view, const RuntimeModelCatalogRecord*> old_models, new_models;
    for (const auto& model : old.models) old_models.try_emplace(model.canonical_model_id, &model);
    for (const auto& model : now.models) new_models.try_emplace(model.canonical_model_id, &model);

    RuntimeModelCatalogProviderChange entry;
    entry.provider = now.provider;
    entry.source_version = now.source_version;
    entry.checked_at = now.checked_at;
    for (const auto& model : now.models) {
      auto found = old_models.find(model.canonical_model_id);
      if (found == old_models.end()) entry.added.push_back(model);
      else if (!same_model(model, *found->second)) entry.changed.push_back(model);
    }
    for (const auto& model : old.models)
      if (!new_models.contains(model.canonical_model_id)) entry.removed.push_back(model.canonical_model_id);
    const bool same_list = entry.added.empty() && entry.changed.empty() && entry.removed.empty() &&
                           old_it != before.supported.end() && old.source_version == now.source_version &&
                           old.profile_id == now.profile_id;
    if (!same_list) change.providers.push_back(std::move(entry));
  }
  return change;
}

void emit_catalog_changed(const app::AppHandle& app, const RuntimeModelCatalogChange& change) {
  try {
    app.emit(kCatalogChangedEvent, common::Json::parse(to_json(change).dump()));
  } catch (...) {
    // The page may be gone; the lists are stored either way.
  }
  ::malloc_trim(0);
}

void start_background_refresh(const app::AppHandle& app, BackgroundRefreshOptions options) {
  auto signal = std::make_shared<StopSignal>();
  try {
    common::owned_threads::start([app, signal, options = std::move(options)] {
      {
        std::lock_guard lock(signal->mutex);
        signal->thread_id = std::this_thread::get_id();
      }
      struct EndMark {
        StopSignal& signal;
        ~EndMark() { signal.mark_ended(); }
      } end_mark{*signal};
      if (!signal->wait(options.first_wait)) return;
      do {
        background_pass(app, options.source ? options.source : listing_source_for(app));
      } while (signal->wait(options.interval));
    });
  } catch (const std::exception& e) {
    logging::backend_log(std::string("[RUNTIME_MODEL_CATALOG] event=background_refresh.start_failed error=") + e.what());
    return;
  }
  app::AppHandle shared = app;  // copies share the application
  shared.add_service_stop([signal] {
    signal->stop();
    if (!signal->wait_ended(kStopWait))
      logging::backend_log("[RUNTIME_MODEL_CATALOG] event=background_refresh.stop_waiting reason=pass_in_progress");
  });
}

}  // namespace runtime_model_catalog
