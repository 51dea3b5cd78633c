#include "codex_adapter/adapter_mode.h"
#include "codex_adapter/app_server.h"
#include "codex_adapter/item_events.h"
#include "codex_adapter/output.h"
#include "codex_adapter/structured_result.h"
#include "codex_adapter/thread_selection.h"
#include "codex_adapter/turn_loop.h"
#include "codex_adapter/turn_startup.h"
#include "codex_adapter/turn_state.h"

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
  launch.approvals = approval_answer_for(args.permission_mode);
  auto client = ADAPTER_TRY(start_codex_app_server(launch));
  const RequestFn request = [&client](const std::string& method, const Json& params) {
    return client->request(method, params);
  };

  ADAPTER_TRY(check_sign_in(request, codex_bin, codex_home, deadlines, sink));

  const SandboxSettings sandbox = sandbox_settings(args.permission_mode, args.cwd);
  auto thread = ADAPTER_TRY(select_thread(args, sandbox, state, request, sink));
  if (!thread) return 1;

  Json input = Json::array({Json{{"type", "text"}, {"text", args.prompt}}});
  sink(trace_line("turn_input_prepared", Json{{"image_input_count", 0}, {"skipped_image_input_count", 0}}));

  Json params = {{"threadId", thread->thread_id},
                 {"input", input},
                 {"model", args.model},
                 {"cwd", args.cwd},
                 {"sandboxPolicy", sandbox.sandbox_policy}};
  if (args.model != kModelWithoutOutputSchema) params["outputSchema"] = final_result_schema();
  const Json reply = ADAPTER_TRY(client->request("turn/start", params));
  if (auto turn_id = extract_turn_id(reply)) state.provider_turn_id = *turn_id;

  TurnLoop loop(state, std::move(*thread), args.raw_events, sink);
  return loop.run(*client);
}

}  // namespace codex_adapter
