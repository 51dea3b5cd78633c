/*
 * Gives the diff records their text and JSON forms by forwarding to the json_fields and json_read
 * templates, which work from the header's describe functions.
 */
#include "git/diff_types.h"

namespace git_workspace {

// Returning data() needs variant_text to view NUL-terminated text that outlives the call, as
// string literals do.
const char* to_string(FileStatus status) { return json_fields::variant_text(status).data(); }
const char* to_string(DiffRelationship relationship) { return json_fields::variant_text(relationship).data(); }
const char* to_string(ResolutionAction action) { return json_fields::variant_text(action).data(); }

common::Json to_json_value(const DiffResult& result) { return common::Json(to_json(result)); }
common::Json to_json_value(const FileDiff& file) { return common::Json(to_json(file)); }

Result<std::vector<ConflictResolution>> read_conflict_resolutions(const common::Json& value) {
  return json_read::read<std::vector<ConflictResolution>>(value);
}

}  // namespace git_workspace
