// Thread control's access checks, run status, change notice and node writes.
#include <unordered_map>

#include "common/utf8.h"
#include "db/ledger/ledger.h"
#include "db/nodes/nodes.h"
#include "db/settings/settings.h"
#include "db/workspaces/threads.h"
#include "db/workspaces/workspaces.h"
#include "launch/node_payload.h"
#include "thread_control/thread_control_service.h"

namespace thread_control {

using common::Json;

namespace {

// Fills the first "{}" of pattern with id. The pattern must contain one: without it find gives
// npos and replace throws out_of_range.
std::string with_id(std::string_view pattern, std::string_view id) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, id);
  return out;
}

// The first of these texts that is a non-blank string, trimmed.
std::optional<std::string> first_text(std::initializer_list<std::optional<std::string>> candidates) {
  // Only presence is tested here, so the order of the list is the order of preference, and a blank
  // text has to become nullopt before it is put in, as trimmed does.
  for (const auto& candidate : candidates)
    if (candidate) return candidate;
  return std::nullopt;
}

// Turns blank text into no text, so callers need one test only: " a " gives "a", while "   " and
// nullopt both give nullopt.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = common::utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Tries a read transaction first and takes a write transaction only when no usable id is stored,
// so the frequent access checks do not normally write.
Result<std::string> ThreadControlService::local_user_id() const {
  // The identity exists once anything was stored; only a fresh store creates it (a write).
  auto stored = TRY(store_->read([](db::ReadTx& tx) { return db::settings::local_app_kv_get(tx, "local_user_id"); }));
  // Trimming serves the blank test alone; the stored id is returned unchanged.
  if (stored && !common::utf8::trim(*stored).empty()) return *stored;
  auto identity = TRY(store_->write([](db::Tx& tx) { return db::settings::get_local_identity(tx); }));
  return identity.local_user_id;
}

// The gate the other access checks go through. A workspace that the lookup does not find for this
// user and one marked deleted give the same message, so the caller cannot tell the cases apart.
Result<db::LocalWorkspaceRow> ThreadControlService::authorized_workspace(std::string_view workspace_id) const {
  const std::string user = TRY(local_user_id());
  auto row = TRY(store_->read(
      [&](db::ReadTx& tx) { return db::workspaces::get_local_workspace_for_user(tx, workspace_id, user); }));
  if (!row || row->deleted_at) return fail(std::string(kWorkspaceUnavailableMessage));
  return std::move(*row);
}

// Looks the node up first because the workspace to check is known only from its row. The check
// comes before the payload is parsed, so details of broken data are reported only to a user who
// may use that workspace.
Result<AuthorizedNode> ThreadControlService::authorized_node(std::string_view node_id) const {
  auto found = TRY(
      store_->read([&](db::ReadTx& tx) { return db::nodes::get_local_node_workspace_and_payload(tx, node_id); }));
  if (!found) return fail(with_id("Node {} does not exist.", node_id));
  TRY(authorized_workspace(found->workspace_id));
  auto payload = common::parse_json(found->payload);
  if (!payload) return fail(with_id("Node {} has invalid persisted data: ", node_id) + payload.error());
  // The thread named in the payload wins; the row's own thread id is the fallback, and a blank one
  // counts as none. The result may have no thread, which callers must handle.
  auto thread = agent_launch::node_thread_id(*payload);
  if (!thread) thread = trimmed(found->thread_id);
  return AuthorizedNode{std::move(found->workspace_id), std::move(*payload), std::move(thread)};
}

Result<db::ThreadSessionPayload> ThreadControlService::authorized_thread(std::string_view thread_id) const {
  auto thread =
      TRY(store_->read([&](db::ReadTx& tx) { return db::workspaces::get_thread_session_by_id(tx, thread_id); }));
  if (!thread) return fail(with_id("Thread {} does not exist.", thread_id));
  TRY(authorized_workspace(thread->workspace_id));
  return std::move(*thread);
}

// Picks the thread in a fixed order: the parent's thread, then the thread_id argument, then the
// caller's own. With a parent in thread T1, an argument of T1 or no argument gives T1, and T2 is
// refused. A parent without a thread does not decide, so the next source is used.
Result<db::ThreadSessionPayload> ThreadControlService::resolve_target_thread(const AuthorizedNode& caller,
                                                                             const Json& arguments,
                                                                             const AuthorizedNode* parent) const {
  const auto argument = read_string(arguments, "thread_id");
  const auto parent_thread = parent ? parent->thread_id : std::nullopt;
  std::string target;
  if (parent_thread) {
    if (argument && *argument != *parent_thread)
      return fail("thread_id conflicts with the thread inferred from parent_node_id.");
    target = *parent_thread;
  } else if (argument) {
    target = *argument;
  } else if (caller.thread_id) {
    target = *caller.thread_id;
  } else {
    return fail("Could not infer a thread. Pass thread_id explicitly.");
  }
  // An inferred thread passes the same access check as one named in the arguments.
  auto thread = TRY(authorized_thread(target));
  if (parent && parent->workspace_id != thread.workspace_id)
    return fail("parent_node_id must belong to the target thread.");
  return thread;
}

// Accepts a node as a parent only when its run status, not just its stored payload, says
// completed. A node whose session is still alive reports "running" and is refused, even if its
// payload already says otherwise.
Result<AuthorizedNode> ThreadControlService::completed_assistant_node(std::string_view node_id) const {
  auto node = TRY(authorized_node(node_id));
  constexpr std::string_view kNotCompleted = "parent_node_id must be a completed assistant node.";
  if (node_role(node.payload) != "assistant") return fail(std::string(kNotCompleted));
  // Passing the payload that was just read saves run_status_from a second read of the node.
  auto status = TRY(run_status_from(node_id, &node.payload));
  if (db::run_status_from_text(status.status) != db::RunStatus::completed) return fail(std::string(kNotCompleted));
  if (!node.thread_id) return fail("parent_node_id is not attached to a persisted thread.");
  return node;
}

Status ThreadControlService::ensure_directly_controlled(std::string_view caller_node_id,
                                                        std::string_view target_node_id) const {
  // Only the check matters here; the caller's node itself is not needed.
  TRY(authorized_node(caller_node_id));
  auto target = TRY(authorized_node(target_node_id));
  if (node_role(target.payload) != "assistant") return fail("assistant_node_id must identify an assistant node.");
  // The listing decides: hidden and insight-run nodes are left out of it, so they count as not
  // created by anyone.
  auto rows = TRY(store_->read(
      [&](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, target.workspace_id); }));
  // One row must match both ids, so control does not pass down a chain: if A created B and B
  // created C, A may act on B but not on C.
  for (const auto& row : rows)
    if (row.node_id == target_node_id && row.controlled_by_node_id == caller_node_id) return {};
  return fail("Agent " + std::string(target_node_id) + " was not created by caller " + std::string(caller_node_id) +
              ".");
}

// Keeps only the answer of find_delegation and drops the digest, so this lookup does not tell
// whether the arguments were the same. Finding nothing is a success with an empty optional, not an
// error.
Result<std::optional<Json>> ThreadControlService::find_thread_by_request(std::string_view workspace_id,
                                                                         std::string_view request_id) const {
  auto found = TRY(find_delegation(workspace_id, request_id));
  if (!found) return std::optional<Json>();
  return std::move(found->answer);
}

// Finds an earlier spawn_thread by the link node it left in the workspace, comparing the request
// id stored in the link's meta. It parses the payload of each listed node until one matches.
Result<std::optional<ThreadControlService::DelegationFound>> ThreadControlService::find_delegation(
    std::string_view workspace_id, std::string_view request_id) const {
  auto rows =
      TRY(store_->read([&](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, workspace_id); }));
  for (const auto& row : rows) {
    auto payload = common::parse_json(row.payload);
    // A node that does not parse cannot be the link; it is passed over so that one bad row does
    // not fail the lookup.
    if (!payload) continue;
    const Json* meta = agent_launch::node_meta(*payload);
    if (agent_launch::value_string(meta, "node_kind") != "subgraph_thread_link") continue;
    if (agent_launch::value_string(meta, "delegation_request_id") != request_id) continue;
    auto target = agent_launch::value_string(meta, "target_thread_root_id");
    if (!target) continue;
    auto thread =
        TRY(store_->read([&](db::ReadTx& tx) { return db::workspaces::get_thread_session_by_id(tx, *target); }));
    // A link counts only while its thread can be read and lies in the same workspace. Otherwise
    // the search goes on, and spawn_thread may create a new thread for the same key.
    if (!thread || thread->workspace_id != workspace_id) continue;
    auto or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    // Has the fields of a fresh spawn_thread answer, with created false and existing added, so a
    // repeated call gets the same ids back.
    Json answer{{"baseCommitSha", or_null(thread->base_commit_sha)},
                {"created", false},
                {"existing", true},
                {"parentNodeId", or_null(agent_launch::value_string(*payload, "parentId"))},
                {"parentThreadId", or_null(thread->parent_thread_id)},
                {"threadId", thread->id},
                {"title", or_null(thread->title)}};
    return DelegationFound{std::move(answer), agent_launch::value_string(meta, "delegation_arguments_digest")};
  }
  return std::optional<DelegationFound>();
}

Result<RunStatus> ThreadControlService::run_status(std::string_view assistant_node_id) const {
  return run_status_from(assistant_node_id, nullptr);
}

// Combines three sources: the live session, the run ledger and the node payload. known_payload
// saves reading the node when the caller has it; with nullptr it is read here, in the same
// transaction as the ledger row.
Result<RunStatus> ThreadControlService::run_status_from(std::string_view assistant_node_id,
                                                        const Json* known_payload) const {
  RunStatus out;
  out.assistant_node_id = std::string(assistant_node_id);
  out.running = TRY(registry_->session_pid(out.assistant_node_id)).has_value();
  std::optional<db::AgentRunLedgerRow> ledger;
  Json payload;
  TRY(store_->read([&](db::ReadTx& tx) -> Status {
    ledger = TRY(db::ledger::get_agent_run_ledger_by_assistant(tx, assistant_node_id));
    if (!known_payload) {
      // A missing node or a payload that does not parse only loses its status and reasons.
      auto text = TRY(db::nodes::get_local_node_payload(tx, assistant_node_id));
      if (text)
        if (auto parsed = common::parse_json(*text)) payload = std::move(*parsed);
    }
    return {};
  }));
  // Stays a JSON null when the node was missing or unreadable, so the lookups below must cope with
  // a value that is not an object.
  const Json& node = known_payload ? *known_payload : payload;

  // The freshest source wins. A live session is "running" even if the ledger holds a terminal
  // status; next come the ledger's terminal status, its plain status, the payload's status and
  // finally "unknown".
  if (out.running) {
    out.status = "running";
  } else if (ledger && ledger->terminal_status) {
    out.status = *ledger->terminal_status;
  } else if (ledger) {
    out.status = ledger->status;
  } else {
    out.status = agent_launch::value_string(node, "status").value_or("unknown");
  }

  const Json* data = nullptr;
  if (node.is_object())
    if (auto it = node.find("execution_data"); it != node.end() && it->is_object()) data = &*it;
  const Json* meta = agent_launch::node_meta(node);
  // The ledger's reason comes first, then the node's execution data, then its meta. This does not
  // depend on the status chosen above, so a running node can still carry a reason.
  out.failure_reason = first_text({trimmed(ledger ? ledger->failure_reason : std::nullopt),
                                   agent_launch::value_string(data, "failure_reason"),
                                   agent_launch::value_string(data, "setup_error"),
                                   agent_launch::value_string(data, "stop_reason"),
                                   agent_launch::value_string(meta, "failure_reason"),
                                   agent_launch::value_string(meta, "provider_error_message")});
  return out;
}

// Sends threadId as null, rather than leaving it out, when the change belongs to no single thread.
void ThreadControlService::emit_changed(std::string_view workspace_id, const std::optional<std::string>& thread_id) const {
  app_.emit(kChangedEventName,
            Json{{"threadId", thread_id ? Json(*thread_id) : Json(nullptr)}, {"workspaceId", workspace_id}});
}

// The id is taken from the payload itself, so row and payload cannot disagree. The write is an
// upsert: storing the same id again updates that node.
Status ThreadControlService::persist_node(std::string_view workspace_id, const Json& payload) const {
  auto id = agent_launch::node_id(payload);
  if (!id) return fail("Node payload is missing id.");
  const std::string text = common::to_compact(payload);
  return store_->write([&](db::Tx& tx) { return db::nodes::upsert_local_node(tx, *id, workspace_id, text); });
}

}  // namespace thread_control
