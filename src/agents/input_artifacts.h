// The artifacts a run is given as model input ("--input-artifacts-json") name files the adapter
// reads and sends to the model. Those names come from stored node data that agents wrote, so each
// must lead to a regular file inside what the run may read: its worktree, the application's
// artifacts folder or its composer attachments. Checked once, in the application, before the
// adapter starts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace agents {

// Rewrites the value after "--input-artifacts-json" in args, when it is a JSON array: each path
// member of an artifact ("path", "absolutePath", "storage"."path"; relative to working_dir) that
// resolves, links followed, to a regular file inside working_dir or one of the roots becomes that
// resolved path; any other path member is removed, so the adapter skips the artifact and reports it
// as it reports any artifact it cannot attach. Other values are left as they are.
void confine_input_artifact_paths(std::vector<std::string>& args, const std::filesystem::path& working_dir,
                                  const std::vector<std::filesystem::path>& roots);

}  // namespace agents
