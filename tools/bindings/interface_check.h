// The checks the bindings generator makes before it writes anything: every record a signature or
// event names is described or listed as not built yet, no listed record is described already, and
// no two records share a name.
#pragma once

#include <span>

#include "common/result.h"
#include "ipc/interface_export.h"
#include "compose/not_built_commands.h"

namespace bindings {

// The first fault, by name:
//   "record `{name}` named by `{command or event}` is not registered"
//   "record `{name}` is described: remove it from the records not built yet"
//   "two records are named {name} (modules {a} and {b})"
//   the collection's own ("two records are described as {module}::{name}")
Status check_interface(const command_registry::Interface& interface, std::span<const app_setup::NotBuiltRecord> not_built);

// Calls visit with the index of every record the type reaches, directly or through fields, each once.
void for_each_record(const type_export::TypeCollection& types, type_export::TypeId type,
                     const std::function<void(uint32_t)>& visit);

}  // namespace bindings
