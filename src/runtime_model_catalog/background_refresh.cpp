#include "runtime_model_catalog/background_refresh.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "common/owned_threads.h"
#include "common/periodic_task.h"
#include "log/logging.h"

namespace runtime_model_catalog {

namespace {

// How long stopping the services waits for a pass in progress. A pass runs the providers' listing
// programs, which can take many seconds on a busy machine; those end with the application's other
// child process groups, after the services have stopped, and the pass is then waited for with the
// other background threads.
constexpr std::chrono::milliseconds kStopWait{1000};

void background_pass(const app::AppHandle& app, const std::shared_ptr<db::Store>& store, const ListingSource& source) {
  if (store) {
    auto cache = cached_catalogs(*store, std::nullopt);
    if (cache && cache->stale_providers.empty()) return;
  }
  size_t failures = 0;
  {
    const auto result = refresh_supported_catalogs_blocking(app, store, source);
    emit_catalog_changed(app, result.cache);
    failures = result.failures.size();
  }
  release_freed_memory();
  if (failures != 0)
    logging::backend_log("[RUNTIME_MODEL_CATALOG] event=background_refresh.partial_failure failures=" +
                         std::to_string(failures));
}

}  // namespace

RuntimeModelCatalogRefreshResult refresh_supported_catalogs_blocking(const app::AppHandle& app,
                                                                     const std::shared_ptr<db::Store>& store) {
  return refresh_supported_catalogs_blocking(app, store, listing_source_for(app, store));
}

RuntimeModelCatalogRefreshResult refresh_supported_catalogs_blocking(const app::AppHandle& app,
                                                                     const std::shared_ptr<db::Store>& store,
                                                                     const ListingSource& source) {
  struct Worker {
    std::string_view provider;
    std::optional<Result<RuntimeModelCatalogSnapshot>> outcome;
    std::thread thread;
  };
  std::vector<Worker> workers(kProviders.size());
  for (size_t i = 0; i < kProviders.size(); ++i) {
    Worker& worker = workers[i];
    worker.provider = kProviders[i];
    try {
      worker.thread = std::thread([&worker, app, &store, &source] {
        try {
          worker.outcome = refresh_provider_single_flight(app, store, worker.provider, source);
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
  return result;
}

void emit_catalog_changed(const app::AppHandle& app, const RuntimeModelCatalogCache& cache) {
  try {
    app.emit(kCatalogChangedEvent, common::Json::parse(to_json(cache).dump()));
  } catch (...) {
    // The page may be gone; the lists are stored either way.
  }
}

void release_freed_memory() { ::malloc_trim(0); }

void start_background_refresh(const app::AppHandle& app, std::shared_ptr<db::Store> store,
                              BackgroundRefreshOptions options) {
  std::shared_ptr<common::PeriodicTask> task;
  try {
    task = std::make_shared<common::PeriodicTask>(
        common::PeriodicTask::Schedule{.first_wait = options.first_wait, .interval = options.interval},
        [app, store = std::move(store), source = std::move(options.source)] {
          background_pass(app, store, source ? source : listing_source_for(app, store));
        });
  } catch (const std::exception& e) {
    logging::backend_log(std::string("[RUNTIME_MODEL_CATALOG] event=background_refresh.start_failed error=") + e.what());
    return;
  }
  app::AppHandle shared = app;  // copies share the application
  shared.add_service_stop([task] {
    if (task->stop_within(kStopWait)) return;
    logging::backend_log("[RUNTIME_MODEL_CATALOG] event=background_refresh.stop_waiting reason=pass_in_progress");
    // The pass is waited for with the other background threads, which shutdown joins.
    try {
      common::owned_threads::start([task] { task->stop(); });
    } catch (const std::exception&) {
      // No thread to wait on: the task's owner joins it when it goes.
    }
  });
}

}  // namespace runtime_model_catalog
