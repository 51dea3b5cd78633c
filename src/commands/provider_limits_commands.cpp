/*
 * Registers the command that refreshes one provider's limits and replies with the text the refresh
 * returns. The handler looks up the store, hands the work to the runtime's blocking pool and turns
 * the result into the reply.
 */
#include "commands/glue.h"

#include "app/async_runtime.h"
#include "provider_limits/codex_limits.h"

namespace page_commands {


void register_provider_limits_commands(command_registry::CommandTable& table) {
  table.add(command("refresh_provider_limits", Mode::async)
                .arg<std::string>("provider")
                .arg<std::optional<std::string>>("profile_id")
                .returns<std::string>(),
            [](Call& call, std::string provider, std::optional<std::string> profile_id) -> Reply {
              const app::AppHandle app = call.app();
              // A read without a profile needs no store, so a missing one is the read's to report.
              auto store = app.try_state<db::Store>();
              // The job copies the handle, the store pointer and both arguments, and the copied
              // shared pointer keeps the store alive while the refresh uses the raw one, which may
              // be null.
              auto report = app.runtime().run_blocking<std::string>(
                  "Provider limits refresh", [app, store, provider, profile_id] {
                    return runtime_readiness::refresh_provider_limits(app, store.get(), provider, profile_id);
                  });
              return OrderedJson(TRY(std::move(report)));
            });
}

}  // namespace page_commands
