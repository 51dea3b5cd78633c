// Readers of graph-node payloads shared by the launch code. A text is read only when it is a JSON
// string that is not blank after trimming (Unicode white space), and then trimmed; a missing key, a
// value of another type or a payload that is not an object reads as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace agent_launch {

// The trimmed text of value[key], when value is an object and that entry is a non-blank string.
std::optional<std::string> value_string(const common::Json* value, std::string_view key);
inline std::optional<std::string> value_string(const common::Json& value, std::string_view key) {
  return value_string(&value, key);
}

// The payload's "id".
std::optional<std::string> node_id(const common::Json& payload);
// "threadId", else "thread_id" (a blank "threadId" falls back).
std::optional<std::string> node_thread_id(const common::Json& payload);
// execution_data.meta when both are objects, else null.
const common::Json* node_meta(const common::Json& payload);

// An assistant node that stands for a git commit: node_kind/nodeKind "commit", a "commit" object
// with a string "sha" or with source_kind exactly "external", or meta.sync_source "external_git".
bool is_commit_node(const common::Json& payload);

// Inserts every entry into payload.execution_data.meta (created when missing), replacing stored
// values. Fails with "Node execution_data must be an object." or "Node execution_data.meta must be
// an object."; the payload is unchanged then.
Status merge_meta(common::Json& payload, const common::Json& entries);

}  // namespace agent_launch
