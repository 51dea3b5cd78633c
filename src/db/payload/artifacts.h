// The artifact list of an assistant node's execution data: one entry per artifact id (the newest
// replaces and moves to the end), in registration order, with at most one primary artifact.
#pragma once

#include "common/json.h"

namespace artifacts {

struct ArtifactUpsert {
  common::Json artifacts;  // the node's new "artifacts" array
  common::Json stored;     // a copy of the artifact as stored
};

// Upserts artifact into execution_data["artifacts"]. Execution data that is not an object, and an
// "artifacts" member that is not an array, start over empty. An artifact with a text "id" replaces
// every entry with that id. "isPrimary" (else "is_primary") true clears the flag on every other
// entry; no boolean flag makes the artifact primary only when it is the list's only entry.
ArtifactUpsert upsert_artifact_in_execution_data(common::Json& execution_data, common::Json artifact);

// On an object: drops "is_primary" and sets "isPrimary". Anything else is left alone.
void set_artifact_primary_flag(common::Json& artifact, bool primary);

}  // namespace artifacts
