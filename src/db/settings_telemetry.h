// Session telemetry (key-values, messages, tool calls, events, snapshots) and the two settings
// documents kept in local_app_kv: the default prompt overrides and the orchestration templates.
//
// Writers first make sure the session row exists (TelemetryDb::ensure_session) in a hold of the
// store's mutex of its own, then write in a second hold; readers never create a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "db/telemetry_db.h"

namespace db {

inline constexpr std::string_view kDefaultPromptOverridesKey = "default_prompt_overrides";
inline constexpr std::string_view kOrchestrationUserTemplatesKey = "orchestration_user_templates";

Status kv_set(TelemetryDb& store, std::string_view session_id, std::string_view key, std::string_view value);
Result<std::optional<std::string>> kv_get(TelemetryDb& store, std::string_view session_id, std::string_view key);

// Appends a message; returns its row id. Metadata is stored as given (NULL when absent).
Result<int64_t> add_message(TelemetryDb& store, std::string_view session_id, std::string_view role,
                            std::string_view content, const std::optional<std::string>& metadata);

// Appends a tool call with duration_ms = max(0, completed_at - started_at) * 1000, saturating;
// returns its row id.
Result<int64_t> record_tool_call(TelemetryDb& store, std::string_view session_id, std::string_view name,
                                 const std::optional<std::string>& parameters, const std::optional<std::string>& result,
                                 const std::optional<std::string>& error, int64_t started_at, int64_t completed_at);

// Appends one event to the session's log. The store must be managed by the app already: a call
// without it is a programming fault and ends the process.
Status log_event(const app::AppHandle& app, std::string_view session_id, std::string_view event_type,
                 std::string_view data);

// The session row with its events (timestamp, then insertion order); none without a session row.
Result<std::optional<TelemetrySessionSnapshot>> get_session_snapshot(TelemetryDb& store, std::string_view session_id);

// Sets a session's status without touching its paths.
Status update_session_status(TelemetryDb& store, std::string_view session_id, std::string_view status);

// Store a JSON array text exactly as given, after checking that it parses and is an array.
Status save_default_prompt_overrides(TelemetryDb& store, std::string_view prompts_json);
Status save_orchestration_user_templates(TelemetryDb& store, std::string_view templates_json);

}  // namespace db
