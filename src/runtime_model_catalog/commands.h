// The page's model-catalogue commands: "get_runtime_model_catalogs" {"opencodeProfileId"?} (the
// cached view, synchronous) and "refresh_runtime_model_catalogs" (all three providers on the
// blocking pool, then "runtime-model-catalog:changed" with the cache, and the result {cache,
// failures}; "Runtime model catalog refresh task failed: {}" when that work itself fails).
#pragma once

#include "ipc/command_registry.h"

namespace runtime_model_catalog {

void register_runtime_model_catalog_commands(command_registry::CommandTable& table);

}  // namespace runtime_model_catalog
