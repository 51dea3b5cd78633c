// Records of the store's settings tables: launch requests, installation identity, telemetry
// sessions, working memory and login profiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace db {

// One row of `agent_launch_requests` (its two time stamps excluded). Every read of a request
// selects exactly these eleven columns in this order.
struct AgentLaunchRequestRow {
  std::string request_id;
  std::string workspace_id;
  std::optional<std::string> thread_id;
  std::string user_node_id;
  std::string assistant_node_id;
  std::string run_id;
  std::string status;
  std::string request_json;
  std::optional<std::string> failure_reason;
  std::optional<std::string> lease_owner;
  std::optional<int64_t> lease_expires_at;

  bool operator==(const AgentLaunchRequestRow&) const = default;
};

// The outcome of a claim: the request as it stands after the call, and whether the caller holds
// its lease on return.
struct LaunchRequestClaim {
  AgentLaunchRequestRow row;
  bool holds_lease = false;
};

// This installation's identity. JSON: {"localUserId", "localDeviceId"}.
struct LocalIdentity {
  std::string local_user_id;
  std::string local_device_id;
};
common::OrderedJson to_json(const LocalIdentity& identity);

// One event of a telemetry session. JSON: {"eventType", "data", "timestamp"}.
struct TelemetryEventRow {
  std::string event_type;
  std::string data;
  int64_t timestamp = 0;
};
common::OrderedJson to_json(const TelemetryEventRow& event);

// A telemetry session's status row with its events, oldest first.
// JSON: {"sessionId", "status", "createdAt", "completedAt", "worktreePath", "repoPath", "events"}.
struct TelemetrySessionSnapshot {
  std::string session_id;
  std::string status;
  int64_t created_at = 0;
  std::optional<int64_t> completed_at;
  std::optional<std::string> worktree_path;
  std::optional<std::string> repo_path;
  std::vector<TelemetryEventRow> events;
};
common::OrderedJson to_json(const TelemetrySessionSnapshot& snapshot);

// One working-memory entry of `orchestration_memory`, all columns as text, in column order.
struct OrchestrationMemoryRow {
  std::string owner_node_id;
  std::string workspace_id;
  std::string name;
  std::string kind;
  std::string value_json;
  std::string created_at;
  std::string updated_at;
};

// One managed login of a provider ("codex", "claude" or "opencode"). It never holds the secret or
// the vault key. JSON: camelCase keys in field order, null for absent optional values.
struct LoginProfile {
  std::string id;
  std::string provider;
  std::string display_name;
  std::string auth_type;
  std::optional<std::string> redacted_hint;
  common::Json config = common::Json::object();
  std::string status;
  std::optional<std::string> status_message;
  std::optional<std::string> plan_type;
  bool is_default = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> last_checked_at;

  bool operator==(const LoginProfile&) const = default;
};
common::OrderedJson to_json(const LoginProfile& profile);

// A live run that uses a login profile. JSON: camelCase keys in field order.
struct ActiveLoginProfileRun {
  std::string login_profile_id;
  std::string run_id;
  std::string assistant_node_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_type;
  std::string status;
  std::string phase;
  int64_t updated_at = 0;
};
common::OrderedJson to_json(const ActiveLoginProfileRun& run);

// What deleting a login profile hands back so that the caller can restore the row.
struct DeletedLoginProfileMetadata {
  LoginProfile profile;
  std::optional<std::string> secret_ref;
};

}  // namespace db
