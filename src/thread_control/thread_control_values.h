// Thread control's small rules over tool arguments, node payloads and run statuses. Running agents
// call the thread-control tools with a JSON arguments object; these readers take a text only when
// it is a JSON string that is not blank after trimming Unicode white space, and then use it
// trimmed. None of them fails except required_string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace thread_control {

// The status of one assistant node's run as the tools report it.
struct RunStatus {
  std::string assistant_node_id;
  std::string status;
  bool running = false;  // the run registry holds a live child for the node
  std::optional<std::string> failure_reason;

  bool operator==(const RunStatus&) const = default;
};
// {"assistantNodeId", "failureReason" (or null), "running", "status"}.
common::Json to_json(const RunStatus& status);

// arguments[key] trimmed; absent for a missing key, a non-string or a blank string.
std::optional<std::string> read_string(const common::Json& arguments, std::string_view key);
// As read_string; absent fails with "{key} is required.".
Result<std::string> required_string(const common::Json& arguments, std::string_view key);

// "role" when it is a JSON string (untrimmed); otherwise "assistant".
std::string node_role(const common::Json& payload);
// "path_ids" when it is an array: its string elements unchanged, in order; else [trimmed "id"];
// else [].
std::vector<std::string> node_path_ids(const common::Json& payload);
// "output_commit_sha", else "outputCommitSha".
std::optional<std::string> node_output_commit(const common::Json& payload);
// "base_commit_sha", else "baseCommitSha", else execution_data.meta.base_commit_sha.
std::optional<std::string> node_base_commit(const common::Json& payload);

// The eight terminal run statuses, compared exactly.
bool is_terminal(std::string_view status);

// "all_done": every status finished (not running and terminal; an empty list holds); "any_done":
// some status finished; "any_failed": some status is "error", "failed" or begins with "failed_",
// running or not; any other condition: false.
bool wait_condition_satisfied(std::string_view condition, const std::vector<RunStatus>& statuses);

// The text with white-space runs collapsed to single spaces and both ends trimmed; beyond 96
// characters, the first 95 and "…".
std::string preview(std::string_view text);

}  // namespace thread_control
