/*
 * Registers two commands: one saves an attachment for the composer, the other launches an agent
 * message. Saving is synchronous and passes on only the app and its arguments. Launching is async
 * and builds a service for that one call from the app, the store and optional seams.
 */
#include "commands/glue.h"

#include "launch/composer_attachments.h"
#include "db/store.h"
#include "launch/launch_service.h"

namespace page_commands {

void register_launch_commands(command_registry::CommandTable& table) {
  table.add(command("save_composer_attachment", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("attachment_id")
                .arg<std::string>("filename")
                .arg<std::string>("data_base64")
                .returns<composer_attachments::SavedComposerAttachment>(),
            [](Call& call, std::string workspace_id, std::string attachment_id, std::string filename, std::string data_base64) -> Reply {
              // The payload (up to ~70 MB of text) was moved out of the call's arguments, not copied.
              return to_json(TRY(composer_attachments::save_composer_attachment(call.app(), workspace_id, attachment_id,
                                                                                filename, data_base64)));
            });

  table.add(command("launch_agent_message", Mode::async)
                .arg<agent_launch::AgentLaunchRequest>("request")
                .returns<agent_launch::AgentLaunchResponse>(),
            [](Call& call, agent_launch::AgentLaunchRequest request) -> Reply {
              // Fetched directly instead of through store_of, so a missing store is reported under
              // the name "telemetry" and not "db".
              auto store = TRY(call.state<db::Store>("telemetry"));
              auto seams = call.app().try_state<agent_launch::LaunchSeams>();
              // Managed seams are optional: without them the service gets default-constructed ones
              // and the launch still goes ahead.
              agent_launch::AgentLaunchService service(call.app(), std::move(store),
                                                       seams ? *seams : agent_launch::LaunchSeams{});
              return to_json(TRY(service.launch(request)));
            });
}

}  // namespace page_commands
