// "spawn_thread" and "send_message": an agent opens a child thread for delegated work, and starts
// a run with a message in a thread; the caller controls that run.
//
// Both recognise a repeated call by the caller request key. Beyond the key they compare a digest of
// the tool's normalised arguments, stored with the work: a repeated key with other arguments (an
// agent restarted with fresh JSON-RPC ids) is refused rather than answered with earlier work.
#include "common/absolute_path.h"
#include "common/ids.h"
#include "common/text_forms.h"
#include "common/time_format.h"
#include "common/utf8.h"
#include "db/leases/leases.h"
#include "db/nodes/nodes.h"
#include "db/workspaces/threads.h"
#include "launch/launch_records.h"
#include "launch/launch_service.h"
#include "launch/node_payload.h"
#include "thread_control/thread_control_runtime.h"
#include "thread_control/thread_control_service.h"
#include "log/logging.h"

namespace thread_control {

using common::Json;

// Used for new and repeated launches alike, so both answers have the same shape; existing tells
// them apart.
Json launch_response_json(const agent_launch::AgentLaunchResponse& response) {
  return Json{{"assistantNodeId", response.assistant_node_id},
              {"existing", response.existing},
              {"initialStatus", response.initial_status},
              {"runId", response.run_id},
              {"userNodeId", response.user_node_id}};
}

// Scopes a request id to its caller, so two agents using the same id do not meet. The separator
// keeps the parts distinct: "a" with "bc" and "ab" with "c" would otherwise give the same key. The
// key is stored with the work, so changing its form would stop repeats of earlier calls from being
// recognised.
std::string ThreadControlService::caller_request_key(std::string_view caller_node_id, std::string_view request_id) {
  return std::string(caller_node_id) + '\x1f' + std::string(request_id);
}

namespace {

using common::non_blank;

// Writes a missing text as null, so the field is present in the object either way.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The arguments a tool's digest covers, read as the tool reads them.
Json normalised(const Json& arguments, std::initializer_list<std::string_view> keys) {
  // Only the listed keys count, and each one is present even when it was not passed. For
  // spawn_thread, {"title":"Docs"} becomes parent_node_id null and title "Docs", and an extra
  // unknown argument does not change the digest.
  Json out = Json::object();
  for (auto key : keys) out[std::string(key)] = text_or_null(read_string(arguments, key));
  return out;
}

}  // namespace

// ---- spawn_thread -------------------------------------------------------------------------------

Result<Json> ThreadControlService::spawn_thread(const std::string& caller_node_id, const AuthorizedNode& caller,
                                                const Json& arguments, const std::string& request_id) const {
  const auto parent_id = read_string(arguments, "parent_node_id");
  const auto title = read_string(arguments, "title");
  std::optional<AuthorizedNode> parent;
  if (parent_id) parent = TRY(completed_assistant_node(*parent_id));
  // The node the child thread hangs under: the named parent or, without one, the caller. It is a
  // reference into parent or caller, so neither may be reassigned below.
  const AuthorizedNode& anchor = parent ? *parent : caller;
  const std::string anchor_id = parent_id.value_or(caller_node_id);

  const auto& anchor_thread_id = anchor.thread_id;
  if (!anchor_thread_id) return fail("The parent node is not attached to a persisted thread.");
  auto parent_thread = TRY(authorized_thread(*anchor_thread_id));
  if (parent_thread.workspace_id != anchor.workspace_id)
    return fail("The parent node and parent thread belong to different workspaces.");
  // Fetched for its repository paths and base commit, which serve as later fallbacks for the
  // child's base.
  auto workspace = TRY(authorized_workspace(anchor.workspace_id));

  const std::string key = caller_request_key(caller_node_id, request_id);
  const std::string digest = tool_arguments_digest(normalised(arguments, {"parent_node_id", "title"}));
  // The lookup comes before anything is written, so a repeated call ends here with the earlier
  // thread. A link that stores no digest is accepted without the comparison.
  if (auto found = TRY(find_delegation(anchor.workspace_id, key))) {
    if (found->arguments_digest && *found->arguments_digest != digest)
      return fail("Delegation request " + key + " was already used with different arguments.");
    return std::move(found->answer);
  }

  // The base is taken from the closest source that has one: the commit the anchor produced, the
  // commit it started from, the repository's default, the parent thread's base, the workspace's
  // base. An anchor that started at c1 and produced c2 gives c2, so the child builds on the
  // finished work.
  auto base = node_output_commit(anchor.payload);
  if (!base) base = node_base_commit(anchor.payload);
  if (!base) {
    // The local path is preferred; repo_path is used when the local one is missing or blank.
    auto repo = non_blank(workspace.local_repo_path);
    if (!repo) repo = non_blank(workspace.repo_path);
    // A stored folder that is not absolute names no repository.
    if (repo && common::is_absolute_path(*repo)) base = repository_default_base(*repo, workspace.base_commit_sha);
  }
  if (!base) base = parent_thread.base_commit_sha;
  if (!base) base = workspace.base_commit_sha;
  if (!base) return fail("Could not resolve a base commit for the child thread.");

  // One timestamp serves both the thread and its link, so the two records carry the same time.
  const std::string now = common::rfc3339_millis(app_.clock().now_unix_millis());
  const std::string user_id = TRY(local_user_id());
  db::ThreadSessionPayload thread;
  thread.id = common::new_uuid_v4();
  thread.workspace_id = anchor.workspace_id;
  thread.title = title;
  thread.status = "active";
  thread.created_at = now;
  thread.updated_at = now;
  // Stored with the thread, where a later send_message without a parent finds it as its base.
  thread.base_commit_sha = base;
  thread.parent_thread_id = parent_thread.id;
  thread.source = "delegation";
  // The thread is written before the link that names it, in a transaction of its own. That is why
  // a link that cannot be stored has to be undone by hand below.
  TRY(store_->write([&](db::Tx& tx) { return db::workspaces::local_first_create_thread_session(tx, user_id, thread); }));

  // Built from the new thread's id, so each thread has exactly one possible link id.
  const std::string link_id = "thread-link:" + thread.id;
  // The link continues the anchor's path: an anchor path of a, b gives a, b, link.
  auto path_ids = node_path_ids(anchor.payload);
  path_ids.push_back(link_id);
  // The link is a node of the parent thread, not of the child, and points to the child through
  // target_thread_root_id. find_delegation reads back node_kind, delegation_request_id,
  // delegation_arguments_digest, target_thread_root_id and parentId, so renaming one of them here
  // alone breaks the recognition of repeats or their answer.
  const Json link{{"id", link_id},
                  {"role", "user"},
                  {"content", title.value_or("Delegated work")},
                  {"parentId", anchor_id},
                  {"workspaceId", anchor.workspace_id},
                  {"createdAt", now},
                  {"updatedAt", now},
                  {"aiLabel", "Delegated work"},
                  {"status", "completed"},
                  {"threadId", parent_thread.id},
                  {"thread_id", parent_thread.id},
                  {"path_ids", path_ids},
                  {"execution_data",
                   {{"meta",
                     {{"controlled_by_node_id", caller_node_id},
                      {"delegation_arguments_digest", digest},
                      {"delegation_request_id", key},
                      {"node_kind", "subgraph_thread_link"},
                      {"target_thread_root_id", thread.id}}}}}};
  if (auto persisted = persist_node(anchor.workspace_id, link); !persisted) {
    // A thread without its link would be unreachable: archive it. The link's failure is the answer;
    // a failed archive is logged beside it.
    if (Status archived = store_->write([&](db::Tx& tx) {
          return db::workspaces::local_first_archive_thread_session(tx, user_id, anchor.workspace_id, thread.id);
        });
        !archived)
      logging::backend_log("[THREAD_CONTROL] event=unlinked_thread_archive_failed thread_id=" + thread.id +
                           " err=" + archived.error());
    // Returned whether or not the archive worked, so the caller never receives the id of a thread
    // without a link.
    return fail(persisted.error());
  }
  // Sent only after both writes, and for the parent thread, because that is where the new link
  // node appears.
  emit_changed(anchor.workspace_id, parent_thread.id);
  // The title stays null when none was given; "Delegated work" is only the text shown on the link.
  return Json{{"baseCommitSha", *base},
              {"created", true},
              {"parentNodeId", anchor_id},
              {"parentThreadId", parent_thread.id},
              {"threadId", thread.id},
              {"title", text_or_null(title)}};
}

// ---- send_message -------------------------------------------------------------------------------

struct ThreadControlService::MessageLaunch {
  // The agent that sends the message. Its node supplies the payload for choosing the runtime, its
  // session the token, and it is recorded as controller of both new nodes.
  std::string caller_node_id;
  std::string request_key;
  std::string message;
  std::string thread_id;
  std::string workspace_id;
  // Already resolved by send_message; launch_message does not look for another one.
  std::string base_commit;
  // Both node ids are chosen before the launch, so send_message can look for the user node even
  // when the launch fails and returns no ids.
  std::string user_node_id;
  std::string assistant_node_id;
  std::string arguments_digest;
  // Borrowed from the caller of send_message, so it must stay alive until launch_message returns.
  const Json* arguments = nullptr;
  // Empty when the message starts from no earlier node; parent_payload is null in exactly that
  // case.
  std::optional<std::string> parent_node_id;
  const Json* parent_payload = nullptr;
};

// Starts a run in a thread, or answers a repeated call with the run it started before. Arguments,
// parent and thread are checked before the request is looked up, so a repeat has to pass the same
// checks as a first call.
Result<Json> ThreadControlService::send_message(const std::string& caller_node_id, const AuthorizedNode& caller,
                                                const Json& arguments, const std::string& request_id) const {
  const std::string key = caller_request_key(caller_node_id, request_id);
  const std::string message = TRY(required_string(arguments, "message"));
  const auto parent_id = read_string(arguments, "parent_node_id");
  std::optional<AuthorizedNode> parent;
  if (parent_id) parent = TRY(completed_assistant_node(*parent_id));
  // With a parent, its thread decides and a different thread_id argument is refused.
  auto thread = TRY(resolve_target_thread(caller, arguments, parent ? &*parent : nullptr));
  // Covers each argument that shapes the run, so changing only the model under the same key counts
  // as a different request.
  const std::string digest = tool_arguments_digest(normalised(
      arguments, {"agent_type", "message", "model", "parent_node_id", "reasoning_effort", "thread_id"}));

  // The thread's first message is claimed only once the launch wrote the user node.
  auto claim_first_message = [&](const std::string& user_node_id) -> Status {
    // A message with a parent answers an earlier node, so it cannot open the thread.
    if (parent) return {};
    TRY(store_->write([&](db::Tx& tx) {
      return db::workspaces::claim_thread_first_message(tx, thread.workspace_id, thread.id, user_node_id);
    }));
    return {};
  };

  auto row = TRY(store_->read([&](db::ReadTx& tx) { return db::leases::get_agent_launch_request(tx, key); }));
  if (row) {
    // The same key must point to the same workspace and thread before anything of the earlier
    // launch is used.
    TRY(agent_launch::validate_existing_request_place(*row, thread.workspace_id, thread.id));
    // The comparison needs a record that decodes and holds a digest. When either is absent the
    // request goes on to resume_existing without it.
    if (auto stored = agent_launch::decode_durable_record(row->request_json)) {
      auto stored_digest = agent_launch::value_string(agent_launch::node_meta(stored->first.assistant_node),
                                                      "launch_arguments_digest");
      if (stored_digest && *stored_digest != digest)
        return fail("Launch request " + key + " was already used with different launch parameters.");
    }
    // Needs a live session of the caller, so an agent that ended in the meantime gets an error
    // here instead of the earlier run.
    const std::string token = TRY(agents::session_auth_token(*registry_, caller_node_id));
    const std::string user_id = TRY(local_user_id());
    agent_launch::AgentLaunchService service(app_, store_, launch_seams_);
    // An empty result means there was nothing to answer with. The code then goes on to a normal
    // launch under the same key.
    auto answered = TRY(service.resume_existing(key, thread.workspace_id, thread.id, token, user_id, std::nullopt));
    if (answered) {
      // Made again on a repeat, because the first call may have ended between its launch and its
      // claim.
      TRY(claim_first_message(answered->user_node_id));
      return launch_response_json(*answered);
    }
  }

  // Follows the parent's output commit, the parent's base, the thread's base and then the
  // workspace's. Unlike spawn_thread it does not ask the repository for its default.
  std::optional<std::string> base;
  if (parent) {
    base = node_output_commit(parent->payload);
    if (!base) base = node_base_commit(parent->payload);
  }
  if (!base) base = thread.base_commit_sha;
  // An error from the workspace check is not passed on; it leaves base empty, and the message
  // below is returned instead.
  if (!base)
    if (auto workspace = authorized_workspace(thread.workspace_id)) base = workspace->base_commit_sha;
  if (!base) return fail("Could not resolve a base commit for this message.");

  MessageLaunch launch;
  launch.caller_node_id = caller_node_id;
  launch.request_key = key;
  launch.message = message;
  launch.thread_id = thread.id;
  launch.workspace_id = thread.workspace_id;
  launch.base_commit = *base;
  launch.user_node_id = common::new_uuid_v4();
  launch.assistant_node_id = common::new_uuid_v4();
  launch.arguments_digest = digest;
  // A pointer is enough, since launch_message is called from this function and arguments outlives
  // that call.
  launch.arguments = &arguments;
  launch.parent_node_id = parent_id;
  launch.parent_payload = parent ? &parent->payload : nullptr;
  auto response = launch_message(launch);
  if (!response) {
    // A failed launch may have written the user node (then marked its reply failed): the thread's
    // first message may point at it. A launch refused earlier wrote nothing to point at.
    auto written = store_->read([&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, launch.user_node_id); });
    // The claim's own result is dropped so that the launch error stays the answer. If the read
    // fails or finds no node, nothing is claimed.
    if (written && *written) (void)claim_first_message(launch.user_node_id);
    return fail(response.error());
  }
  TRY(claim_first_message(response->user_node_id));
  return launch_response_json(*response);
}

// Turns a prepared message into two nodes, the user's and the still empty assistant's, plus a
// launch request that carries both. It writes no node itself; storing them and starting the run is
// left to the launch service.
Result<agent_launch::AgentLaunchResponse> ThreadControlService::launch_message(const MessageLaunch& m) const {
  // Read again because MessageLaunch carries only the caller's id, while the runtime is resolved
  // from its payload together with the arguments.
  auto caller = TRY(authorized_node(m.caller_node_id));
  auto runtime = TRY(resolve_runtime(*store_, caller.payload, *m.arguments));
  const std::string user_id = TRY(local_user_id());
  // Taken before the nodes are built, so a caller whose session has ended is refused before
  // anything reaches the launch service.
  const std::string token = TRY(agents::session_auth_token(*registry_, m.caller_node_id));
  const std::string now = common::rfc3339_millis(app_.clock().now_unix_millis());
  const std::string run_id = common::new_uuid_v4();
  // JSON null without a parent, used for each field below that names the parent, so those fields
  // are present in both cases.
  const Json parent = text_or_null(m.parent_node_id);

  // Each path lists the ids from the start of the conversation down to the node itself. A parent
  // path of a, b gives a, b, user and a, b, user, assistant; without a parent the user node begins
  // the path.
  std::vector<std::string> user_path;
  if (m.parent_payload) user_path = node_path_ids(*m.parent_payload);
  user_path.push_back(m.user_node_id);
  std::vector<std::string> assistant_path = user_path;
  assistant_path.push_back(m.assistant_node_id);

  // The same meta goes into both nodes. launch_arguments_digest is what send_message reads back
  // from the stored assistant node to compare a repeated call, so the name must match there.
  const Json meta{{"agent_id", runtime.agent_id},
                  {"base_commit_sha", m.base_commit},
                  {"composer_permission_mode", runtime.permission_mode},
                  {"context_base_node_id", parent},
                  {"context_parent_node_id", parent},
                  {"controlled_by_node_id", m.caller_node_id},
                  {"launch_arguments_digest", m.arguments_digest},
                  {"launch_request_id", m.request_key},
                  {"login_profile_id", runtime.login_profile_id},
                  {"node_kind", "normal"},
                  {"provider", runtime.agent_type},
                  {"provider_model", runtime.model},
                  {"provider_reasoning_effort", text_or_null(runtime.reasoning_effort)},
                  {"provider_run_mode", runtime.permission_mode}};
  // Hangs under the parent node, or under nothing when the message has none. It has no status of
  // its own; progress is kept on the assistant node.
  const Json user_node{
      {"id", m.user_node_id},
      {"role", "user"},
      {"content", m.message},
      {"parentId", parent},
      {"workspaceId", m.workspace_id},
      {"controlled_by_node_id", m.caller_node_id},
      {"controlledByNodeId", m.caller_node_id},
      {"attachments", Json::array()},
      {"createdAt", now},
      {"updatedAt", now},
      {"path_ids", user_path},
      {"threadId", m.thread_id},
      {"thread_id", m.thread_id},
      {"execution_data",
       {{"context_profile", {{"base_node_id", parent}, {"context_parent_node_id", parent}, {"inherited_from_node_id", parent}}},
        {"meta", meta}}}};
  // The reply that the run will fill: empty content, always a child of the user node, and
  // "pending" until something newer is known. Its context is inherited from the user node, whereas
  // the user node inherits from the parent.
  const Json assistant_node{
      {"id", m.assistant_node_id},
      {"role", "assistant"},
      {"content", ""},
      {"parentId", m.user_node_id},
      {"workspaceId", m.workspace_id},
      {"controlled_by_node_id", m.caller_node_id},
      {"controlledByNodeId", m.caller_node_id},
      {"attachments", Json::array()},
      {"createdAt", now},
      {"updatedAt", now},
      {"llmProvider", runtime.agent_type},
      {"llmModel", runtime.model},
      {"agent_id", runtime.agent_id},
      {"status", "pending"},
      {"path_ids", assistant_path},
      {"threadId", m.thread_id},
      {"thread_id", m.thread_id},
      {"base_commit_sha", m.base_commit},
      {"base_selected_from_node_id", parent},
      {"execution_data",
       {{"agent_id", runtime.agent_id},
        {"context_profile",
         {{"base_node_id", parent}, {"context_parent_node_id", parent}, {"inherited_from_node_id", m.user_node_id}}},
        {"current_run_id", run_id},
        {"meta", meta},
        {"parentId", m.user_node_id},
        {"started_at", now},
        {"workspace_id", m.workspace_id}}}};

  // Repeats ids that are also inside the node JSON. The run, user, assistant, thread and workspace
  // ids must agree in both places, so each pair is filled from the same variable.
  agent_launch::AgentLaunchRequest request;
  // The caller request key, not the bare request id: send_message looks launches up by this key to
  // recognise a repeat.
  request.request_id = m.request_key;
  request.run_id = run_id;
  request.workspace_id = m.workspace_id;
  request.thread_id = m.thread_id;
  // One parent fills three roles: the node replied to, the source of the context and the node the
  // base belongs to. All three are empty together.
  request.parent_node_id = m.parent_node_id;
  request.context_parent_node_id = m.parent_node_id;
  request.base_node_id = m.parent_node_id;
  request.base_commit = m.base_commit;
  request.user_node_id = m.user_node_id;
  request.assistant_node_id = m.assistant_node_id;
  request.user_prompt = m.message;
  request.agent_type = runtime.agent_type;
  request.model = runtime.model;
  request.reasoning_effort = runtime.reasoning_effort;
  request.permission_mode = runtime.permission_mode;
  request.login_profile_id = runtime.login_profile_id;
  request.agent_id = runtime.agent_id;
  request.agent_name = runtime.model_label;
  // The token of the calling agent's session, not one of the new run.
  request.auth_token = token;
  request.current_user_id = user_id;
  // With a parent the run continues that node's context; without one it starts fresh, and
  // context_mode below follows the same test.
  request.context_policy = m.parent_node_id ? "continue" : "fresh";
  request.context_mode = m.parent_node_id ? "active" : "none";
  request.context_manifest = Json::object();
  request.model_capabilities = Json::object();
  request.thread_title_mode = "none";
  request.user_node = user_node;
  request.assistant_node = assistant_node;
  agent_launch::AgentLaunchService service(app_, store_, launch_seams_);
  // The service's answer or error is returned unchanged, and send_message decides what a failure
  // means for the first message of the thread.
  return service.launch(request);
}

}  // namespace thread_control
