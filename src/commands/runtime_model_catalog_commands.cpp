#include "commands/glue.h"

#include "app/async_runtime.h"
#include "runtime_model_catalog/background_refresh.h"

namespace page_commands {


void register_runtime_model_catalog_commands(command_registry::CommandTable& table) {
  table.add(command("get_runtime_model_catalogs", Mode::sync)
                .arg<std::optional<std::string>>("opencode_profile_id")
                .returns<runtime_model_catalog::RuntimeModelCatalogCache>(),
            [](Call& call, std::optional<std::string> profile_id) -> Reply {
              auto store = TRY(store_of(call));
              return to_json(TRY(runtime_model_catalog::cached_catalogs(*store, profile_id)));
            });
  table.add(command("refresh_runtime_model_catalogs", Mode::async)
                .returns<runtime_model_catalog::RuntimeModelCatalogRefreshResult>(),
            [](Call& call) -> Reply {
              const app::AppHandle app = call.app();
              // A missing store is reported by each refresh and by the cache read, in the reply.
              auto store = app.try_state<db::Store>();
              // The lists go out of scope once the reply holds them, before the memory is handed back.
              Reply reply = [&]() -> Reply {
                auto result = app.runtime().run_blocking<runtime_model_catalog::RuntimeModelCatalogRefreshResult>(
                    "Runtime model catalog refresh", [app, store]() -> Result<runtime_model_catalog::RuntimeModelCatalogRefreshResult> {
                      return runtime_model_catalog::refresh_supported_catalogs_blocking(app, store);
                    });
                if (!result) return fail(result.error());
                runtime_model_catalog::emit_catalog_changed(app, result->cache);
                return to_json(*result);
              }();
              runtime_model_catalog::release_freed_memory();
              return reply;
            });
}

}  // namespace page_commands
