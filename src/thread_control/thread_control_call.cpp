// The entry of thread control: the caller check, the dispatch by tool name, and the tools that
// view and stop runs.
#include <future>

#include "app/async_runtime.h"
#include "common/utf8.h"
#include "agents/emit.h"
#include "db/nodes/nodes.h"
#include "launch/node_payload.h"
#include "thread_control/thread_control_service.h"
#include "thread_control/thread_view.h"

namespace thread_control {

using common::Json;

// Builds the shared waiters and ties their end to the application's service stop. Wakes are posted
// to the blocking pool, and a false from spawn_blocking tells the waiters to run the wake
// themselves.
std::shared_ptr<ActivityWaiters> start_activity_waiters(app::AppHandle app,
                                                        std::shared_ptr<agents::AgentState> registry) {
  // Captured as a plain pointer, so the runtime has to outlive every wake posted through it.
  app::AsyncRuntime* runtime = &app.runtime();
  auto made = std::make_shared<ActivityWaiters>(
      std::move(registry), [runtime](std::function<void()> task) { return runtime->spawn_blocking(std::move(task)); });
  // The stop callback holds a weak pointer so that it does not keep the waiters alive; if they are
  // already gone it does nothing.
  std::weak_ptr<ActivityWaiters> weak = made;
  app.add_service_stop([weak] {
    if (auto waiters = weak.lock()) waiters->stop();
  });
  return made;
}

ThreadControlService::ThreadControlService(app::AppHandle app, ThreadControlDeps deps)
    : app_(std::move(app)),
      store_(std::move(deps.store)),
      registry_(std::move(deps.registry)),
      seams_(std::move(deps.seams)),
      launch_seams_(std::move(deps.launch)),
      waiters_(std::move(deps.waiters)) {}

// Refuses to build a service without a store or registry, which the methods use without a null
// test. The other dependencies are not checked here; stop_agent, for one, tests its own seam
// before using it.
Result<ThreadControlService> ThreadControlService::from(app::AppHandle app, ThreadControlDeps deps) {
  if (!deps.store) return fail("The store is not open.");
  if (!deps.registry) return fail("The run registry is not available.");
  return ThreadControlService(std::move(app), std::move(deps));
}

// Returns at once with a handle, while the checks and the tool run on the blocking pool. Each
// refusal is delivered through finish, so the caller learns of it in the same way as of a result.
std::shared_ptr<PendingCall> ThreadControlService::call(std::string request_id,
                                                        std::optional<std::string> caller_node_id, Json arguments,
                                                        std::string tool_name, PendingCall::Done done) const {
  auto pending = std::make_shared<PendingCall>(std::move(done));
  if (!caller_node_id || common::utf8::trim(*caller_node_id).empty()) {
    pending->finish(fail(std::string(kNoCallerMessage)));
    return pending;
  }
  // Arguments of another type become an empty object, so a tool sees them as missing arguments
  // instead of failing on the type.
  if (!arguments.is_object()) arguments = Json::object();
  // The task owns a copy of the service and all of its inputs, so it does not depend on the object
  // or the strings of the thread that made the call.
  auto work = [service = *this, pending, request_id = std::move(request_id), caller = std::move(*caller_node_id),
               arguments = std::move(arguments), tool_name = std::move(tool_name)] {
    // A call cancelled while it waited in the pool does no work at all.
    if (pending->cancelled()) return;
    auto node = service.authorized_node(caller);
    if (!node) return pending->finish(fail(node.error()));
    // Only a live session that is not being stopped may act; why it is not is not told.
    if (!agents::session_auth_token(*service.registry_, caller)) {
      return pending->finish(fail(std::string(kInactiveCallerMessage)));
    }
    service.dispatch(request_id, caller, *node, arguments, tool_name, pending);
  };
  // When the pool refuses the task nothing else would finish the call, so it is finished here.
  if (!app_.runtime().spawn_blocking(std::move(work)))
    pending->finish(fail("Thread-control task failed: the runtime is shutting down"));
  return pending;
}

// Holds the calling thread until the tool answers. The promise is shared because a std::function
// must be copyable and a promise is not.
Result<Json> ThreadControlService::call_and_wait(std::string request_id, std::optional<std::string> caller_node_id,
                                                 Json arguments, std::string tool_name) const {
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto future = answer->get_future();
  auto pending = call(std::move(request_id), std::move(caller_node_id), std::move(arguments), std::move(tool_name),
                      [answer](Result<Json> result) { answer->set_value(std::move(result)); });
  return future.get();
}

void ThreadControlService::dispatch(const std::string& request_id, const std::string& caller_node_id,
                                    const AuthorizedNode& caller, const Json& arguments, const std::string& tool_name,
                                    const std::shared_ptr<PendingCall>& pending) const {
  if (tool_name == "spawn_thread") return pending->finish(spawn_thread(caller_node_id, caller, arguments, request_id));
  if (tool_name == "send_message") return pending->finish(send_message(caller_node_id, caller, arguments, request_id));
  // The wait receives the pending call itself, since it may be answered after this function has
  // returned; the other tools finish it before returning.
  if (tool_name == "wait_for_agents") return wait_for_agents(caller_node_id, arguments, pending);
  if (tool_name == "show_thread") return pending->finish(show_thread(caller, arguments));
  if (tool_name == "stop_agent") return pending->finish(stop_agent(caller_node_id, arguments));
  pending->finish(fail("Unsupported thread-control tool: " + tool_name));
}

Result<Json> ThreadControlService::show_thread(const AuthorizedNode& caller, const Json& arguments) const {
  // Without a parent the thread_id argument decides, and the caller's own thread is used when it
  // is absent.
  auto thread = TRY(resolve_target_thread(caller, arguments, nullptr));
  auto rows = TRY(
      store_->read([&](db::ReadTx& tx) { return db::nodes::list_local_nodes_for_workspace(tx, thread.workspace_id); }));
  std::vector<Json> payloads;
  // The listing covers the whole workspace, so it is narrowed to the nodes whose payload names
  // this thread. Payloads that do not parse are left out of the view.
  for (const auto& row : rows) {
    auto payload = common::parse_json(row.payload);
    if (payload && agent_launch::node_thread_id(*payload) == thread.id) payloads.push_back(std::move(*payload));
  }
  // The view asks for each status through this callback, which reuses the payload already parsed.
  return render_thread_view(thread, std::move(payloads),
                            [this](const std::string& id, const Json& payload) -> Result<std::string> {
                              return TRY(run_status_from(id, &payload)).status;
                            });
}

// Stops a run that the caller itself created; the answer names every agent reported as stopped.
Result<Json> ThreadControlService::stop_agent(const std::string& caller_node_id, const Json& arguments) const {
  const std::string target = TRY(required_string(arguments, "assistant_node_id"));
  const std::string reason = TRY(required_string(arguments, "reason"));
  TRY(ensure_directly_controlled(caller_node_id, target));
  // Read before the notice goes out, because the notice changes the run and previousStatus must
  // tell how it was before.
  const RunStatus previous = TRY(run_status(target));
  // The notice goes first, whether or not the stop then succeeds: it marks the run as cancelled by
  // its controller and wakes every wait.
  agents::apply_and_emit_agent_event(
      app_, agents::RunDeps{store_, registry_, nullptr}, target,
      Json{{"controlled_by_node_id", caller_node_id}, {"stop_reason", reason}, {"type", "controller_stop_requested"}});
  if (!seams_.stop_agent_with_descendants) return fail(std::string(kNoStopMessage));
  auto stopped = TRY(seams_.stop_agent_with_descendants(target));
  // requestedStatus is what was asked for; the status the run finally reaches is not read back
  // here.
  return Json{{"action", "stop"},
              {"assistantNodeId", target},
              {"controlled", true},
              {"previousStatus", previous.status},
              {"reason", reason},
              {"requestedStatus", "cancelled"},
              {"stoppedAssistantNodeIds", stopped}};
}

}  // namespace thread_control
