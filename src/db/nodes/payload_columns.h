// Reading a graph node's payload: the columns the store copies out of it, the thread title an
// assistant proposes, and the node that controls it in orchestration. No store access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace db {

// The `local_nodes` columns a payload fills. A key of the wrong type reads as absent; where a
// second spelling exists it is consulted only when the first key is absent altogether.
struct NodePayloadColumns {
  std::optional<std::string> parent_id;              // "parentId"
  std::optional<std::string> controlled_by_node_id;  // controlled_by_node_id_from_payload
  std::string role = "assistant";                    // "role"
  std::string content;                               // "content"
  std::optional<std::string> status;                 // "status"
  std::optional<std::string> thread_id;              // "threadId", then "thread_id"
  std::optional<std::string> execution_data_json;    // "execution_data", any value as compact text
  std::optional<int64_t> prompt_tokens;              // "promptTokens"
  std::optional<int64_t> completion_tokens;          // "completionTokens"
  std::optional<int64_t> total_tokens;               // "totalTokens"
  std::optional<std::string> base_commit_sha;        // "base_commit_sha", then "baseCommitSha"
  std::optional<std::string> output_commit_sha;      // "output_commit_sha", then "outputCommitSha"
  std::optional<std::string> base_selected_from_node_id;  // snake_case, then camelCase
  std::optional<std::string> git_branch_name;        // "git_branch_name"
  std::string created_at;                            // "createdAt", else now_text
  std::string updated_at;                            // "updatedAt", else now_text
};

// now_text is the store's millisecond-shaped "now" for missing creation and update times.
NodePayloadColumns node_columns_from_payload(const common::Json& payload, const std::string& now_text);

// The title an assistant proposed for its thread (execution data "meta": "thread_title",
// "threadTitle", "agent_thread_title", "runtime_thread_title", first present key): white space
// collapsed to single spaces, quotes, hyphens, full stops and backticks stripped from both ends,
// at most 80 characters. None when nothing is left.
std::optional<std::string> thread_title_from_payload(const common::Json& payload);

// The orchestrating node that controls this one: the first of the payload's
// "controlled_by_node_id", "controlledByNodeId", then the execution data meta's
// "controlled_by_node_id", "controlledByNodeId", "controlled_by", "controlledBy" that is text not
// blank after trimming; returned trimmed.
std::optional<std::string> controlled_by_node_id_from_payload(const common::Json& payload);

// The payload's execution data meta object ("execution_data", else "executionData"), or null.
const common::Json* payload_execution_meta(const common::Json& payload);

}  // namespace db
