/*
 * Registers the page command that fetches the Codex usage report. The handler takes its arguments
 * on the calling side, hands the slow child run to the blocking pool, and turns the text or the
 * error into the reply.
 */
#include "provider_limits/commands.h"

#include "app/async_runtime.h"
#include "provider_limits/codex_limits.h"

namespace runtime_readiness {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;
using command_registry::Signature;

void register_provider_limits_commands(command_registry::CommandTable& table) {
  table.add(Signature("refresh_provider_limits", Mode::async)
                .arg<std::string>("provider")
                .arg<std::optional<std::string>>("profile_id")
                .returns<std::string>(),
            [](Call& call) -> Reply {
              auto provider = TRY(call.arg<std::string>("provider"));
              auto profile_id = TRY(call.optional_arg<std::string>("profile_id"));
              // The closure runs on another thread, so it captures copies of the handle and both
              // arguments and nothing from call.
              const app::AppHandle app = call.app();
              auto report = app.runtime().run_blocking<std::string>(
                  "Provider limits refresh",
                  [app, provider, profile_id] { return refresh_provider_limits(app, provider, profile_id); });
              return OrderedJson(TRY(std::move(report)));
            });
}

}  // namespace runtime_readiness
