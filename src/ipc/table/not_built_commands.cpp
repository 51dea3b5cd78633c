#include "ipc/table/not_built_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/outbox/outbox.h"
#include "db/workspaces/records.h"

namespace ipc {

using command_registry::Mode;
using command_registry::Signature;
using command_registry::not_built;
using Wrap = command_registry::TypeSpec::Wrap;

namespace {

constexpr NotBuiltRecord kNotBuiltRecords[] = {
    // Local insights and cloud sync.
    {"db", "LocalInsightRow"},
    {"db", "LocalInsightCandidateRow"},
    {"db", "CloudSyncCapability"},
    // The messages of a terminal session's channel: a tagged union, which the collection does not
    // describe yet.
    {"terminal", "TerminalEvent"},
};

}  // namespace

std::span<const NotBuiltRecord> not_built_records() { return kNotBuiltRecords; }

void declare_not_built_commands(command_registry::CommandTable& table) {
  // Local insights.
  table.declare(Signature("list_local_insights", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .returns(not_built("db", "LocalInsightRow", Wrap::list)));
  table.declare(Signature("list_local_insight_candidates", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .returns(not_built("db", "LocalInsightCandidateRow", Wrap::list)));
  table.declare(Signature("upsert_local_insight", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("insight_id")
                    .arg<std::string>("payload_json")
                    .arg<std::optional<std::string>>("mutation_id")
                    .returns<db::LocalSyncEventRow>());
  table.declare(Signature("local_first_dismiss_insight", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("insight_id")
                    .returns<db::LocalSyncEventRow>());
  table.declare(Signature("record_local_insight_feedback", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("insight_id")
                    .arg<std::string>("action")
                    .arg<std::optional<std::string>>("context_json")
                    .returns<void>());

  // Cloud sync: server import, backup, push.
  table.declare(Signature("hydrate_local_nodes_from_server", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .arg<std::vector<std::string>>("payloads")
                    .returns<uint64_t>());
  table.declare(Signature("enqueue_local_commit_graph_sync", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("payload_json")
                    .arg<std::optional<std::string>>("mutation_id")
                    .returns<db::LocalSyncEventRow>());
  table.declare(Signature("merge_server_workspaces", Mode::sync)
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("cloud_account_id")
                    .arg<std::vector<std::string>>("payloads")
                    .returns<std::vector<db::LocalWorkspaceRow>>());
  table.declare(Signature("enable_workspace_cloud_backup", Mode::sync)
                    .arg<std::string>("workspace_id")
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("cloud_account_id")
                    .returns<db::LocalWorkspaceRow>());
  table.declare(
      Signature("get_cloud_sync_capability", Mode::sync).returns(not_built("db", "CloudSyncCapability")).never_fails());
  table.declare(Signature("get_next_local_sync_retry_at", Mode::sync)
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("cloud_account_id")
                    .returns<std::optional<int64_t>>());
  table.declare(Signature("process_local_sync_events", Mode::async)
                    .arg<std::string>("auth_token")
                    .arg<std::string>("current_user_id")
                    .arg<std::string>("cloud_account_id")
                    .arg<std::optional<std::string>>("workspace_id")
                    .arg<std::optional<bool>>("bootstrap_only")
                    .arg<std::optional<int64_t>>("limit")
                    .returns<uint64_t>());

  // MCP tool server.
  table.declare(Signature("set_mcp_auth_token", Mode::sync).arg<std::string>("token").returns<void>());
  table.declare(Signature("set_mcp_workspace_id", Mode::sync).arg<std::string>("workspace_id").returns<void>());
  table.declare(Signature("get_mcp_server_url", Mode::sync).returns<std::string>().never_fails());

  // Sign-in callback server and the cloud session.
  table.declare(Signature("ensure_auth_callback_server_started", Mode::async).returns<std::string>());
  table.declare(Signature("get_auth_callback_base_url", Mode::sync).returns<std::string>().never_fails());
  table.declare(Signature("save_quillbay_cloud_session", Mode::async).arg<std::string>("session_json").returns<void>());
  table.declare(Signature("read_quillbay_cloud_session", Mode::async).returns<std::optional<std::string>>());
  table.declare(Signature("clear_quillbay_cloud_session", Mode::async).returns<void>());
}

}  // namespace ipc
