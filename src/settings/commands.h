// The page's commands over session telemetry and the settings documents: "create_session_db",
// "record_tool_call", "kv_set", "kv_get", "save_orchestration_user_templates",
// "get_orchestration_user_templates", "save_default_prompt_overrides",
// "get_default_prompt_overrides", "add_message", "update_session_status" and
// "get_session_snapshot"; all synchronous and served by the managed store.
#pragma once

#include "ipc/command_registry.h"

namespace settings {

void register_settings_commands(command_registry::CommandTable& table);

}  // namespace settings
