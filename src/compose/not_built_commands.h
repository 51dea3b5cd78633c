// The page's commands whose subsystems are not built yet, declared by their signatures so that the
// page's interface is whole (all its commands, in order) before they land, and the records those
// signatures name before they are described.
//
// When a subsystem lands, in the same change:
// 1. describe its records beside their structs (common/json_fields.h) and register its commands
//    with their signatures and glue, and its typed events, from its register_<subsystem>_commands
//    (ipc/command_registry.h), called from build_command_table();
// 2. delete its declarations from declare_not_built_commands() and its records from
//    not_built_records() (not_built_commands.cpp);
// 3. regenerate the page's bindings and copy them over web/bindings.ts (the build writes them to
//    <build>/generated/bindings.ts; the test bindings_match_checked_in_copy names the command).
// A command both registered and still declared stops the start ("command `{name}` is built and
// still declared as not built"); a described record still listed as not built, and a record named
// here but not listed, fail the bindings generator by name.
#pragma once

#include <span>
#include <string_view>

#include "ipc/command_registry.h"

namespace app_setup {

void declare_not_built_commands(command_registry::CommandTable& table);

struct NotBuiltRecord {
  std::string_view module_path;
  std::string_view name;
};
// The records that no description enters yet, each with the module path it will have.
std::span<const NotBuiltRecord> not_built_records();

}  // namespace app_setup
