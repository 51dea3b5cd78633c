// "show_output" (also called "register_artifact"): an agent puts a file it produced, or a URL,
// beside its current reply. The artifact is recorded in the calling run's node ("execution_data"
// "artifacts" and the payload's "artifacts"), a local file gets a durable copy (artifact_files.h),
// the front end hears "artifact_registered" in an "agent:event", and the agent gets
// {"artifact": record, "shown": true} as pretty JSON text.
//
// The node is the calling run's own: a "node_id"/"nodeId" argument naming another is refused
// (-32602 "node_id does not match the calling agent run"). A relative "path" is the run's
// worktree's; the file (symbolic links followed) must lie in that worktree or the run's artifacts
// folder (-32001 "Artifact path is outside the agent's worktree: {}"). The node's payload is read,
// changed and written in one store write, so a run event or a second registration written at the
// same moment is never lost; the event is sent after that write commits. An image of at most
// 2,000,000 bytes gets a data-URL thumbnail in the stored record; the reply to the agent carries
// the record without the thumbnail's "url".
#pragma once

#include "mcp/tool_table.h"

namespace mcp {

void register_output_tools(ToolTable& table);

}  // namespace mcp
