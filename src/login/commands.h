// The page's commands over login profiles: "upsert_login_profile", "delete_login_profile",
// "set_default_login_profile", "read_opencode_login_profile_auth", "ensure_login_profile_ready",
// "list_login_profiles" and "list_active_login_profile_runs".
// Secrets go through the keyring vault; the commands send no event themselves (the gate's mark
// does, and so does the account check an OpenCode save starts).
#pragma once

#include "ipc/command_registry.h"

namespace login_profiles {

void register_login_commands(command_registry::CommandTable& table);

}  // namespace login_profiles
