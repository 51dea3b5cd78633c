#include "commands/glue.h"

#include "app/async_runtime.h"
#include "provider_limits/codex_limits.h"

namespace page_commands {

using namespace ::runtime_readiness;

void register_provider_limits_commands(command_registry::CommandTable& table) {
  table.add(command("refresh_provider_limits", Mode::async)
                .arg<std::string>("provider")
                .arg<std::optional<std::string>>("profile_id")
                .returns<std::string>(),
            [](Call& call, std::string provider, std::optional<std::string> profile_id) -> Reply {
              const app::AppHandle app = call.app();
              auto report = app.runtime().run_blocking<std::string>(
                  "Provider limits refresh",
                  [app, provider, profile_id] { return refresh_provider_limits(app, provider, profile_id); });
              return OrderedJson(TRY(std::move(report)));
            });
}

}  // namespace page_commands
