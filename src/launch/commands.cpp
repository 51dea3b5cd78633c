/*
 * Registers two page commands and connects each to its launch code: the handler takes typed
 * arguments from the call, runs the storage function or the launch service and turns the result
 * into a JSON reply. The argument names in a signature have to match those its handler asks for. A
 * failing step returns early through TRY, and its error becomes the reply.
 */
#include "launch/commands.h"

#include "launch/composer_attachments.h"
#include "db/store.h"
#include "launch/launch_service.h"

namespace launch {

using command_registry::Call;
using command_registry::Mode;
using command_registry::Reply;
using command_registry::Signature;

void register_launch_commands(command_registry::CommandTable& table) {
  table.add(Signature("save_composer_attachment", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("attachment_id")
                .arg<std::string>("filename")
                .arg<std::string>("data_base64")
                .returns<composer_attachments::SavedComposerAttachment>(),
            [](Call& call) -> Reply {
              // These three are passed on as received; save_composer_attachment sanitizes them
              // into path segments itself.
              auto workspace_id = TRY(call.arg<std::string>("workspace_id"));
              auto attachment_id = TRY(call.arg<std::string>("attachment_id"));
              auto filename = TRY(call.arg<std::string>("filename"));
              // A view into the call's arguments: the payload (up to ~70 MB of text) is not copied.
              auto data_base64 = TRY(call.arg<std::string_view>("data_base64"));
              return to_json(TRY(composer_attachments::save_composer_attachment(call.app(), workspace_id, attachment_id,
                                                                                filename, data_base64)));
            });

  table.add(Signature("launch_agent_message", Mode::async)
                .arg<agent_launch::AgentLaunchRequest>("request")
                .returns<agent_launch::AgentLaunchResponse>(),
            [](Call& call) -> Reply {
              auto request = TRY(call.arg<agent_launch::AgentLaunchRequest>("request"));
              // The store is not used here; asking for it makes the command fail before the
              // service is obtained when it is unavailable.
              TRY(call.state<db::Store>("telemetry"));
              auto service = TRY(agent_launch::AgentLaunchService::for_app(call.app()));
              return to_json(TRY(service.launch(request)));
            });
}

}  // namespace launch
