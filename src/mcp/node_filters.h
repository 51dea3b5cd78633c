// Filter objects an agent passes to the graph and commit queries: {key: expected value, ...}, every
// pair of which must match.
//
// One value matches an expected one when the expected value is null (anything matches), when the
// actual value is an array one of whose elements matches (searched through nested arrays), or when
// both are the same JSON value of the same type. Numbers are equal only when they are of the same
// kind, non-negative integer, negative integer or floating point, and equal: 1 and 1.0 differ,
// inside objects and arrays too. An expected array therefore matches nothing. Matching walks with
// its own stack, whatever the nesting of either value.
#pragma once

#include <optional>

#include "common/json.h"
#include "mcp/node_view.h"

namespace mcp {

// Equality that tells number kinds apart (see above), at every depth.
bool json_values_equal(const common::Json& a, const common::Json& b);

bool filter_value_matches(const common::Json& actual, const common::Json& expected);

// A node's payload against a filter; no filter, or one that is not an object, matches every node.
// The key pairs "nodeId"/"node_id" (payload "id", else "node_id"), "parentId"/"parent_id",
// "threadId"/"thread_id", "workspaceId"/"workspace_id" (camelCase key first) and
// "controlledByNodeId"/"controlled_by_node_id" ("controlled_by_node_id" first) are looked up at the
// top level; any other key at the top level, else inside "execution_data", else inside its "meta".
// A key present with any value (null included) is found; a key found nowhere does not match.
bool node_matches_filters(const LocalGraphNode& node, const common::Json* filters);

// A commit record ({"sha", "subject", "authorName", ...}) against a filter. The snake_case keys
// "source_kind", "first_parent_sha", "total_additions", "total_deletions", "produced_by_node_id" and
// "files_changed_count" stand for their record names; every other key is the record's own name.
bool commit_matches_filters(const common::Json& commit, const common::Json* filters);

}  // namespace mcp
