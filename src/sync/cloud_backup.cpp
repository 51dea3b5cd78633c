/*
 * Builds a JSON snapshot of one workspace from its stored rows and queues it when backup is
 * switched on. The enabling call checks the server address and the account first, then opens one
 * write transaction that reads the workspace, binds it to the account, reads it again, builds the
 * snapshot and queues the event. The helpers in the unnamed namespace only turn rows already read
 * into JSON; the reading is done by the payload builder through the transaction it is given. One
 * snapshot id links the change id, the payload and the queued event.
 */
#include "sync/cloud_backup.h"

#include <unordered_map>

#include "common/ids.h"
#include "common/utf8.h"
#include "db/commits/commits.h"
#include "db/insights/insights.h"
#include "db/nodes/nodes.h"
#include "db/outbox/outbox.h"
#include "db/workspaces/threads.h"
#include "db/workspaces/workspaces.h"
#include "sync/server_config.h"

namespace cloud_sync {

using common::Json;

namespace {

// An empty optional becomes an explicit JSON null, so its key stays in the object instead of
// disappearing.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Stored JSON text, parsed with the depth limit; null when it is not JSON.
Json parsed_or_null(std::string_view text) {
  // Stored text that is the JSON literal null gives the same result as text that does not parse,
  // so callers treat the two alike.
  auto parsed = common::parse_json(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// Gives one object per row whose two messages both parse, in the order of the rows. Three rows,
// the second with an unreadable assistant payload, give two pairs.
Json node_pairs(const std::vector<db::FinishedMessagePairRow>& rows) {
  Json pairs = Json::array();
  for (const auto& row : rows) {
    Json user = parsed_or_null(row.user_payload_json);
    if (user.is_null()) continue;
    Json assistant = parsed_or_null(row.assistant_payload_json);
    if (assistant.is_null()) continue;
    // Execution data is optional: when it is absent or unreadable the field is null and the pair
    // is still sent, unlike an unreadable message, which drops the pair.
    Json execution_data = row.execution_data_json ? parsed_or_null(*row.execution_data_json) : Json(nullptr);
    Json finalize = Json::object();
    finalize["runId"] = row.run_id;
    finalize["status"] = row.status;
    finalize["finalContent"] = row.content;
    finalize["promptTokens"] = or_null(row.prompt_tokens);
    finalize["completionTokens"] = or_null(row.completion_tokens);
    finalize["totalTokens"] = or_null(row.total_tokens);
    finalize["outputCommitSha"] = or_null(row.output_commit_sha);
    finalize["gitBranchName"] = or_null(row.git_branch_name);
    finalize["executionData"] = std::move(execution_data);
    Json pair = Json::object();
    pair["userMessage"] = std::move(user);
    pair["assistantMessage"] = std::move(assistant);
    pair["finalize"] = std::move(finalize);
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

Json thread_objects(const std::vector<db::ThreadSessionPayload>& threads) {
  Json out = Json::array();
  for (const auto& thread : threads)
    out.push_back(Json{{"id", thread.id},
                       {"title", or_null(thread.title)},
                       {"status", thread.status},
                       {"baseCommitSha", or_null(thread.base_commit_sha)},
                       {"firstMessageId", or_null(thread.first_message_id)},
                       {"source", thread.source},
                       {"createdAt", or_null(thread.created_at)},
                       {"updatedAt", or_null(thread.updated_at)}});
  return out;
}

// Groups the parent links by child first, so that each commit finds its parents with one lookup.
// Links (c, a) and (c, b) give commit c the parents ["a", "b"], in the order the links were
// listed.
Json commit_graph(const db::LocalCommitGraphSnapshot& graph) {
  // Keys and values are views into the rows of graph, so the map must not outlive it or be copied
  // out of this function.
  std::unordered_map<std::string_view, std::vector<std::string_view>> parents_of;
  for (const auto& link : graph.commit_parents) parents_of[link.child_sha].push_back(link.parent_sha);
  Json commits = Json::array();
  for (const auto& commit : graph.commits) {
    Json parents = Json::array();
    // Link rows take precedence; the commit's own first parent is used only when no link names it
    // as a child. With neither, "parents" is an empty array.
    if (auto it = parents_of.find(commit.sha); it != parents_of.end())
      for (auto parent : it->second) parents.push_back(parent);
    else if (commit.first_parent_sha)
      parents.push_back(*commit.first_parent_sha);
    commits.push_back(Json{{"sha", commit.sha},
                           {"parents", std::move(parents)},
                           {"subject", or_null(commit.subject)},
                           {"authorName", or_null(commit.author_name)},
                           {"authorEmail", or_null(commit.author_email)},
                           {"authoredAt", or_null(commit.authored_at)},
                           {"committedAt", or_null(commit.committed_at)},
                           {"sourceKind", commit.source_kind},
                           {"producedByNodeId", or_null(commit.produced_by_node_id)},
                           {"filesChangedCount", or_null(commit.files_changed_count)},
                           {"totalAdditions", or_null(commit.total_additions)},
                           {"totalDeletions", or_null(commit.total_deletions)}});
  }
  Json observations = Json::array();
  for (const auto& seen : graph.commit_observations)
    observations.push_back(Json{{"commitSha", seen.commit_sha},
                                {"gitRef", or_null(seen.git_ref)},
                                {"sourceKind", seen.source_kind},
                                {"firstSeenAt", seen.first_seen_at},
                                {"lastSeenAt", seen.last_seen_at}});
  return Json{{"commits", std::move(commits)}, {"observations", std::move(observations)}};
}

}  // namespace

CloudSyncCapability get_cloud_sync_capability() {
  auto base = config::validated_server_base_url();
  if (base) return {true, std::nullopt};
  return {false, base.error()};
}

// Every list is read through the caller's transaction, so a caller that has just changed the
// workspace in it gets a snapshot that includes the change. The first read that fails ends the
// build, and no partial payload is returned.
Result<Json> build_workspace_cloud_bootstrap_payload_locked(db::ReadTx& tx, const db::LocalWorkspaceRow& workspace,
                                                           std::string_view snapshot_id, int64_t captured_at) {
  const std::string& id = workspace.id;
  Json payload = Json::object();
  payload["nodePairs"] = node_pairs(TRY(db::nodes::list_finished_message_pairs(tx, id)));
  Json insights = Json::array();
  for (const auto& text : TRY(db::insights::list_active_insight_payloads(tx, id))) {
    // An insight stored as the JSON literal null is left out too.
    Json insight = parsed_or_null(text);
    if (!insight.is_null()) insights.push_back(std::move(insight));
  }
  payload["insights"] = std::move(insights);
  payload["threads"] = thread_objects(TRY(db::workspaces::list_thread_sessions_in_creation_order(tx, id)));
  payload["commitGraph"] = commit_graph(TRY(db::commits::list_local_commit_graph_locked(tx, id)));
  payload["schemaVersion"] = 1;
  payload["snapshotId"] = snapshot_id;
  payload["capturedAt"] = captured_at;
  payload["workspace"] = Json{{"id", id}, {"name", workspace.name}, {"baseCommitSha", or_null(workspace.base_commit_sha)}};
  return payload;
}

Result<db::LocalWorkspaceRow> enable_workspace_cloud_backup(db::Store& store, std::string_view workspace_id,
                                                            std::string_view current_user_id,
                                                            std::string_view cloud_account_id) {
  // Only the validity of the address matters here, so the value is dropped. Checking before the
  // write means an unusable address starts no transaction.
  TRY(config::validated_server_base_url());
  // Trimming serves the test alone: "  " is refused, while " a " is bound with its spaces.
  if (common::utf8::trim(cloud_account_id).empty()) return fail(std::string(kBackupNeedsAccount));
  const std::string snapshot_id = common::new_uuid_v4();
  // For workspace "w1" and snapshot "s1" the change id is "workspace.enable_backup:w1:s1"; the
  // fresh snapshot id keeps two enablings of one workspace apart.
  const std::string change_id =
      "workspace.enable_backup:" + std::string(workspace_id) + ":" + snapshot_id;
  const std::string user(current_user_id);
  const std::string not_found(kWorkspaceNotFoundForLocalIdentity);

  return store.write([&](db::Tx& tx) -> Result<db::LocalWorkspaceRow> {
    auto current = TRY(db::workspaces::get_local_workspace_for_user(tx, workspace_id, current_user_id));
    if (!current) return fail(not_found);
    // Both conditions must hold. A workspace whose backup is off goes on to a new snapshot even if
    // it still names this account, and the account comparison is exact, spaces included.
    if (current->cloud_backup_enabled && current->cloud_account_id == cloud_account_id) return std::move(*current);
    if (!TRY(db::workspaces::enable_cloud_backup(tx, workspace_id, current_user_id, cloud_account_id, change_id)))
      return fail(not_found);
    // The row read earlier shows the state before the binding; the snapshot and the answer need
    // the one after it.
    auto row = TRY(db::workspaces::get_local_workspace_for_user(tx, workspace_id, current_user_id));
    if (!row) return fail(not_found);
    const Json payload = TRY(build_workspace_cloud_bootstrap_payload_locked(tx, *row, snapshot_id, tx.now_unix_seconds()));
    // The workspace is also the event's entity, hence the same id twice. On delivery, sync_event
    // posts this payload to the workspace's "/sync/bootstrap" path under the longer bootstrap
    // time-out.
    TRY(db::outbox::enqueue_local_sync_event(tx, row->id, user, "workspace", row->id, "workspace.bootstrap",
                                             common::to_compact(payload), snapshot_id));
    return std::move(*row);
  });
}

}  // namespace cloud_sync
