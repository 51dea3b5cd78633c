// The page's commands over session telemetry, the settings documents and the login-profile rows:
// "create_session_db", "record_tool_call", "kv_set", "kv_get", "save_orchestration_user_templates",
// "get_orchestration_user_templates", "save_default_prompt_overrides", "get_default_prompt_overrides",
// "add_message", "update_session_status", "get_session_snapshot", "list_login_profiles" and
// "list_active_login_profile_runs".
#pragma once

#include "ipc/command_registry.h"

namespace db {

void register_settings_commands(command_registry::CommandTable& table);

}  // namespace db
