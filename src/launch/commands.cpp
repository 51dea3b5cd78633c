#include "launch/commands.h"

#include "launch/composer_attachments.h"

namespace launch {

using command_registry::Call;
using command_registry::Mode;
using command_registry::Reply;

void register_launch_commands(command_registry::CommandTable& table) {
  table.add("save_composer_attachment", Mode::sync, [](Call& call) -> Reply {
    auto workspace_id = TRY(call.arg<std::string>("workspaceId"));
    auto attachment_id = TRY(call.arg<std::string>("attachmentId"));
    auto filename = TRY(call.arg<std::string>("filename"));
    // A view into the call's arguments: the payload (up to ~70 MB of text) is not copied.
    auto data_base64 = TRY(call.arg<std::string_view>("dataBase64"));
    return to_json(TRY(composer_attachments::save_composer_attachment(call.app(), workspace_id, attachment_id,
                                                                      filename, data_base64)));
  });
}

}  // namespace launch
