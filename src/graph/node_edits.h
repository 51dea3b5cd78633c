// The user's edits of one node: tags, highlights and the collapsed flag. None has a column of its
// own: each lives in the node's payload, and each change rewrites the payload and queues its outbox
// event ("node.tags.add", "node.tags.remove", "node.highlight.add|update|delete",
// "node.collapsed.set") in the same store write, so the change and its event commit together.
//
// Arguments are checked before the store is touched. Then, in one write: another user's workspace
// is refused ("Workspace not found for active account."); the live node of the workspace is read
// ("Local message not found." when missing, tombstoned, of another workspace or without payload);
// its payload must be a JSON object ("Invalid local message payload: {reason}", "Local message
// payload must be a JSON object."); the change and "updatedAt" (RFC 3339 UTC with milliseconds)
// are applied; the payload is written back whole as compact JSON with sorted keys, with updated_at
// the same text and local_updated_at in Unix seconds. The reply is the payload text as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/store.h"

namespace graph {

// ---- Rules (pure) ----------------------------------------------------------------------------

// The requested tags trimmed, blanks dropped, repeats (exact) counted once, in request order.
// Fails with "Tag action must be 'add' or 'remove'." (checked first) or "At least one non-empty
// tag is required.".
Result<std::vector<std::string>> requested_tags(std::string_view action, const std::vector<std::string>& tags);
// "add" appends the requested tags not yet present, "remove" drops every equal element; the
// string elements of a stored "tags" array (as stored) are the starting list, and the result is
// written sorted in byte order.
void apply_tags(common::Json& payload, std::string_view action, const std::vector<std::string>& requested);

enum class HighlightAction { add, update, remove };
struct HighlightRequest {
  HighlightAction action = HighlightAction::add;
  common::Json highlight;  // the object as sent
  std::string id;          // its "id", trimmed
};
// Checks the action ("Highlight action must be 'add', 'update', or 'delete'."), the JSON ("Invalid
// highlight payload: {reason}"), the id ("Highlight id is required."), for add and update the colour
// ("Highlight color is required.", "Highlight color is invalid.": yellow, green, blue or rose) and
// for add the range ("Highlight range is required.", "Highlight range is invalid.": integer start <
// end, both non-negative, and string "exact" and "textHash").
Result<HighlightRequest> read_highlight_request(std::string_view action, std::string_view highlight_json);
// Applies the request to the payload's "annotations": a highlight matches when its "type" is
// "highlight" and its "id", trimmed, equals the requested id. add appends or replaces the match in
// place; update sets the match's "color" and "updatedAt"; delete removes it. update and delete
// without a match fail with "Highlight not found.".
Status apply_highlight(common::Json& payload, const HighlightRequest& request, std::string_view updated_at);

// ---- Operations --------------------------------------------------------------------------------

Result<std::string> update_node_tags(db::Store& store, std::string_view workspace_id, std::string_view current_user_id,
                                     std::string_view node_id, const std::vector<std::string>& tags,
                                     std::string_view action);
// The event payload is the highlight text exactly as received.
Result<std::string> update_node_highlight(db::Store& store, std::string_view workspace_id,
                                          std::string_view current_user_id, std::string_view node_id,
                                          std::string_view action, std::string_view highlight_json);
Result<std::string> set_node_collapsed(db::Store& store, std::string_view workspace_id,
                                       std::string_view current_user_id, std::string_view node_id, bool collapsed);

}  // namespace graph
