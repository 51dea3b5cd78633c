/*
 * Carries one turn from start to exit code: it locates the codex binary, launches the app-server,
 * checks the sign-in, obtains a thread, sends turn/start and hands over to the turn loop. The
 * order matters, as later steps use what earlier ones produced, such as the client, the thread id
 * and the turn id. TurnState collects these ids along the way, and output goes through one shared
 * sink. A step wrapped in ADAPTER_TRY ends the function with its error.
 */
#include "codex_adapter/adapter_mode.h"

#include <unistd.h>

#include "codex_adapter/app_server.h"
#include "codex_adapter/item_events.h"
#include "codex_adapter/jsonrpc_client.h"
#include "codex_adapter/steering.h"
#include "codex_adapter/output.h"
#include "codex_adapter/structured_result.h"
#include "codex_adapter/thread_selection.h"
#include "codex_adapter/turn_input.h"
#include "codex_adapter/turn_loop.h"
#include "codex_adapter/turn_start_line.h"
#include "codex_adapter/turn_startup.h"
#include "codex_adapter/turn_state.h"
#include "common/ids.h"

namespace codex_adapter {

using common::Json;

namespace {

// Image models answer with images, not with the structured result.
constexpr std::string_view kModelWithoutOutputSchema = "gpt-image-2";

}  // namespace

AdapterResult<int> run_turn(const AdapterArgs& args, const std::string& managed_codex_path) {
  const LineSink sink = [](const Json& line) { emit(line); };
  TurnState state;
  state.node_id = args.node_id;
  sink(trace_line("adapter_started",
                  Json{{"node_id", args.node_id ? Json(*args.node_id) : Json(nullptr)}, {"cwd", args.cwd}}));

  const std::string codex_bin = ADAPTER_TRY(resolve_codex_bin(managed_codex_path));
  const std::string codex_home = resolve_codex_home();
  const ProbeDeadlines deadlines;
  sink(trace_line("codex_environment", codex_environment_report(codex_bin, codex_home, deadlines)));

  AppServerLaunch launch;
  launch.codex_bin = codex_bin;
  launch.cwd = args.cwd;
  launch.codex_home = codex_home;
  launch.client_name = "quillbay_codex_adapter";
  launch.client_title = "Quillbay Codex Adapter";
  launch.overrides = app_server_config_overrides(codex_home, true);
  // Follows from the same permission mode as the sandbox settings further down, so a change to the
  // modes touches both.
  launch.approvals = approval_answer_for(args.permission_mode);
  auto client = ADAPTER_TRY(start_codex_app_server(launch));
  // Holds client by reference, so it may be used only while this function's client exists; it must
  // not be kept by something that outlives the call.
  const RequestFn request = [&client](const std::string& method, const Json& params) {
    return client->request(method, params);
  };

  // Done before select_thread, so a failed sign-in check ends the run before a thread is
  // requested.
  ADAPTER_TRY(check_sign_in(request, codex_bin, codex_home, deadlines, sink));

  const SandboxSettings sandbox = sandbox_settings(args.permission_mode, args.cwd);
  auto thread = ADAPTER_TRY(select_thread(args, sandbox, state, request, sink));
  // select_thread has already written the error and stop lines, so only the exit code is left to
  // give.
  if (!thread) return 1;

  PreparedTurnInput input = prepare_turn_input(args.prompt, args.input_artifacts, args.cwd);
  Json params = {{"threadId", thread->thread_id},
                 {"model", args.model},
                 {"cwd", args.cwd},
                 {"sandboxPolicy", sandbox.sandbox_policy}};
  if (args.model != kModelWithoutOutputSchema) params["outputSchema"] = final_result_schema();
  // The images are read and encoded straight into the request's line, which is then sent as it is.
  const std::string request_id = common::new_uuid_v4();
  TurnStartLine turn_start = turn_start_line(request_id, std::move(params), input);

  // Counted after turn_start_line has worked on input, so the report reflects the list as that
  // call leaves it.
  const size_t skipped = input.skipped.size();
  sink(trace_line("turn_input_prepared", Json{{"image_input_count", turn_start.image_count},
                                              {"skipped_image_input_count", skipped}}));
  if (skipped > 0) {
    sink(trace_line("image_input_artifacts_skipped", Json{{"count", skipped}, {"artifacts", input.skipped}}));
    // Skipped images do not stop the turn: the line is not marked as an error, and turn/start is
    // sent regardless.
    sink(Json{{"type", "tool_result"},
              {"toolName", "image_context"},
              {"toolUseId", "image_context_skipped"},
              {"isError", false},
              {"toolOutput", skipped_images_report(input.skipped)},
              {"timestamp", now_ms()}});
  }

  const Json reply = ADAPTER_TRY(client->request_line("turn/start", request_id, std::move(turn_start.line)));
  // A reply without a turn id is accepted; the id can still arrive with the turn's completion.
  if (auto turn_id = extract_turn_id(reply)) state.provider_turn_id = *turn_id;

  // Steering starts once the turn exists; its steers wait for the turn to be reported started. It
  // ends with the turn, before the app-server is released, whatever way the turn ends.
  auto gate = std::make_shared<TurnStartedGate>();
  // The lambda below copies this shared pointer, so the writer stays alive for as long as the
  // control thread's callback does.
  std::shared_ptr<JsonRpcWriter> writer = client->writer();
  // Locals are destroyed in reverse order, so declaring this after client is what ends steering
  // first. The target is built from the ids in state, which must be filled in by now.
  const ControlThread steering(
      STDIN_FILENO, SteerTarget{state.provider_thread_id, state.provider_turn_id},
      [writer](const Json& request) { return writer->write_within(request, kSteerWriteWait); }, gate,
      std::chrono::steady_clock::now() + kSteerHoldLimit, sink);

  TurnLoop loop(state, std::move(*thread), args.raw_events, sink);
  // Must be the same gate the control thread holds, and set before run, because held steers wait
  // on it.
  loop.set_turn_started_gate(gate);
  return loop.run(*client);
}

}  // namespace codex_adapter
